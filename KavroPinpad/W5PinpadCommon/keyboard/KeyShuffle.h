// Random order of the soft keyboard's keys: a Fisher-Yates shuffle whose draws come from the
// CSPRNG and are unbiased. The C library's generator is never touched.
#ifndef PINPAD_KEY_SHUFFLE_H
#define PINPAD_KEY_SHUFFLE_H

#include <QVector>

#include <cstdint>
#include <functional>
#include <utility>

namespace KeyShuffle {

// 32 random bits per call.
using Source = std::function<std::uint32_t()>;

// Replaces the source of random bits (tests); an empty source restores the CSPRNG.
void SetSource(Source source);

// A number in [0, n), n > 0, every value equally likely: draws that would favour the low values
// of the modulo are drawn again.
std::uint32_t Uniform(std::uint32_t n);

template <typename T>
void Shuffle(QVector<T>& items) {
  for (int i = items.size() - 1; i > 0; --i) {
    const int j = static_cast<int>(Uniform(static_cast<std::uint32_t>(i) + 1));
    std::swap(items[i], items[j]);
  }
}

}  // namespace KeyShuffle

#endif
