// The one frame around every exported helper: nothing thrown inside leaves the export; an
// unexpected exception becomes the function's failure value.
#ifndef RNB_CRYPTO_EXPORTFRAME_H
#define RNB_CRYPTO_EXPORTFRAME_H

namespace RnbCrypto {

template <typename R, typename F>
R ExportFrame(R failure, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename F>
void ExportFrameVoid(F&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace RnbCrypto

#endif
