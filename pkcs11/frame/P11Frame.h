// What every export of the PKCS#11 library shares: its trace category, the library lock, the
// frame that keeps exceptions inside the library, and calls of the token API through its
// function table.
//
// Nothing under the library lock waits for the dynamic loader's lock, which a thread loading a
// library holds while that library's constructors run (and the bank plug-in's constructors call
// C_Initialize). So the object API (P11_TOKEN_*) is called directly and the library is linked for
// immediate binding (every function of libW5Token_RNB it calls is bound while it is loaded); a
// thread's first call makes no thread_local with a destructor (its registration takes the
// loader's lock), no static's initialiser opens a library, and what opens libraries or registers
// with the C library (OpenSSL's providers, the fork handlers) is done as the libraries load. The
// PIN pad library is opened only for a dialog shown in this process, with at most a key's locks
// held (tests/libraries/loader_lock_sites.py lists every such call).
#ifndef KAVRO_P11_FRAME_H
#define KAVRO_P11_FRAME_H

#include <cstdint>
#include <mutex>
#include <new>

#include "KavroP11.h"
#include "krwexception.h"
#include "krwtrace.h"

// "P11": file name and line; level 5; /tmp/KavroP11_RNB.log.
extern KRW::CTraceCategory g_P11Trace;

namespace P11 {

// The library lock (recursive). It guards the session table and the library-side object list;
// it is never held while a key, the PIN pad or an event is awaited, nor across a call of the
// object API that may ask the key.
std::recursive_mutex& LibraryMutex() noexcept;

// The lock of the object API's one search of the process: held across its search steps, which
// ask the key nothing; never across a load from the key, never with the library lock.
std::mutex& SearchMutex() noexcept;

// No lock of this library is held across fork: the forking thread takes the library lock first;
// the parent releases it; the child, whose one thread is not the owner the locks remember, starts
// with fresh ones (the search lock too, which another thread may hold for as long as a key
// takes). The keys' store locks are the token library's, which does the same for them.
void PrepareLocksForFork() noexcept;
void ReleaseLocksAfterFork() noexcept;
void FreshLocksInChild() noexcept;

// Runs body (returning the call's CK_RV). A foundation exception carries a token-API code, which
// convert turns into a CK_RV; exhausted memory is CKR_HOST_MEMORY; anything else onError.
template <typename Convert, typename F>
CK_RV P11Call(Convert convert, CK_RV onError, F&& body) noexcept {
  try {
    return body();
  } catch (const KRW::CKrwException& e) {
    return convert(e.GetUCode());
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return onError;
  }
}

// The frame of the object list's exports: body runs under the library lock; a foundation
// exception ends the call with CKR_GENERAL_ERROR.
template <typename F>
CK_RV ObjectCall(F&& body) noexcept {
  return P11Call([](std::uint32_t) -> CK_RV { return CKR_GENERAL_ERROR; }, CKR_GENERAL_ERROR,
                 [&]() -> CK_RV {
                   std::lock_guard<std::recursive_mutex> lock(LibraryMutex());
                   return body();
                 });
}

// A call of the token API through its function table: an entry the token library does not fill
// yet answers 0xE0110003 (KAVROT_E_NOT_SUPPORTED), as the library's own callers see it.
const KAVROT_FUNCTION_LIST& KavroTable() noexcept;

template <typename Fn, typename... Args>
std::uint32_t KavroT(Fn KAVROT_FUNCTION_LIST::*entry, Args... args) noexcept {
  const Fn fn = KavroTable().*entry;
  return fn != nullptr ? fn(args...) : KAVROT_E_NOT_SUPPORTED;
}

// Initialisation: the count of C_Initialize calls not yet finalised, in the process that made
// them (a forked child is not initialised until its own C_Initialize).
bool Initialized() noexcept;

}  // namespace P11

#endif
