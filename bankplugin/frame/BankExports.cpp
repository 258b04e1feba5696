// The exports of one build of the plug-in. This unit is compiled once per build with its
// generation character (RNB_KEY_GENERATION '2' or '3'); everything it calls lives in the
// plug-in's static library and takes the character as a value. Each export is one frame: nothing
// thrown inside leaves it; an unexpected exception becomes the export's failure value and nothing
// is written.
#include "rnbhQVT.h"

#include "BankFrame.h"
#include "ExportFrame.h"

#ifndef RNB_KEY_GENERATION
#error "RNB_KEY_GENERATION ('2' or '3') selects the build"
#endif

using RnbCrypto::ExportFrame;

namespace {

[[maybe_unused]] constexpr char kGeneration = RNB_KEY_GENERATION;

}  // namespace

extern "C" {

int CheckDriver(char*) {
  return ExportFrame(0, [] { return BankApi::CheckDriver(); });
}

int CheckDriverEdition(char* out) {
  return ExportFrame(0, [&] { return BankApi::CheckDriverEdition(out); });
}

}  // extern "C"
