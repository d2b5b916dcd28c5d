/*
 * Declares the greeting function; callers must not free its result.
 */
#ifndef MERHABA_H
#define MERHABA_H
const char *merhaba(const char *kime);
#endif
