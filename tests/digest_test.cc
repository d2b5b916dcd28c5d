/*
 * Checks digests against known values, in one call and in pieces, and their comparison, which
 * ignores case but not length.
 */
#include "digest.h"

#include <gtest/gtest.h>

TEST(Digest, KnownValuesAndCase) {
  EXPECT_EQ(hex_digest("sha256", "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_digest("sha512", "").substr(0, 16), "cf83e1357eefb8bd");
  // An unsupported algorithm gives "".
  EXPECT_EQ(hex_digest("md5", "abc"), "");
  Digest d("sha256");
  d.update("a");
  d.update("bc");
  EXPECT_EQ(d.hex(), hex_digest("sha256", "abc"));

  EXPECT_TRUE(same_digest("ba78AB", "BA78ab"));
  EXPECT_FALSE(same_digest("ba78ab", "ba78ac"));
  EXPECT_FALSE(same_digest("ba78ab", "ba78a"));
  EXPECT_FALSE(same_digest("", "0"));
}
