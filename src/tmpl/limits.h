// Limits that keep hostile or broken templates from exhausting the stack,
// memory or time. Real configuration templates stay far below all of them.
#ifndef RUVD_TMPL_LIMITS_H_
#define RUVD_TMPL_LIMITS_H_

#include <cstdint>

namespace tmpl {

constexpr int kMaxParseDepth = 1000;      // nested parentheses and blocks
constexpr int kMaxExecDepth = 1500;       // nesting during execution, incl. template calls
constexpr uint64_t kMaxSteps = 10000000;  // nodes evaluated in one execution
constexpr uint64_t kMaxBytes = 16 << 20;  // bytes produced or compared in one execution

// The bytes one execution has produced or compared so far, against kMaxBytes.
struct ByteBudget {
  uint64_t used = 0;

  // Counts `n` more bytes; false once the total is over the limit.
  bool charge(uint64_t n) {
    used += n;
    return used <= kMaxBytes;
  }
  uint64_t remaining() const { return used >= kMaxBytes ? 0 : kMaxBytes - used; }
};

// Thrown by a builtin when its work would go over the byte budget; the
// executor reports it as the output limit of the whole execution.
struct ByteBudgetExceeded {};

}  // namespace tmpl

#endif  // RUVD_TMPL_LIMITS_H_
