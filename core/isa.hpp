// The instruction sets the products have code for and the one choice of
// that code: each kernel compiled per instruction set (core/product_isa.cpp,
// sector/sector_isa.cpp) is picked through code_for.
#pragma once

#include <stdexcept>
#include <string>

namespace spinflux {

// The instruction sets the product has code for: x86-64-v4 (AVX-512),
// x86-64-v3 (AVX2) and plain x86-64. Every one gives the same bits.
enum class VectorIsa { baseline, avx2, avx512 };
bool isa_supported(VectorIsa isa);
// The best supported one, found once per process.
VectorIsa best_isa();
const char* isa_name(VectorIsa isa);

// A kernel's entry points, one per instruction set.
template <class Fn>
struct IsaCode {
  Fn baseline;
  Fn avx2;
  Fn avx512;
};

// The entry points name##_baseline, name##_avx2 and name##_avx512 of a
// kernel; off x86-64 only the first is built, and stands for all three
// (code_for refuses the others there).
#if defined(__x86_64__)
#define SPINFLUX_ISA_CODE(name) {name##_baseline, name##_avx2, name##_avx512}
#else
#define SPINFLUX_ISA_CODE(name) {name##_baseline, name##_baseline, name##_baseline}
#endif

// The code for isa; what names it in the message for an instruction set the
// processor lacks ("code of the product").
template <class Fn>
Fn code_for(VectorIsa isa, const IsaCode<Fn>& code, const char* what) {
  if (!isa_supported(isa))
    throw std::invalid_argument(std::string("the processor does not support the ") + isa_name(isa) +
                                " " + what);
  switch (isa) {
    case VectorIsa::avx512:
      return code.avx512;
    case VectorIsa::avx2:
      return code.avx2;
    default:
      return code.baseline;
  }
}

}  // namespace spinflux
