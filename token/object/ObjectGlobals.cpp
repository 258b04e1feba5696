// The process-wide objects of the object API, built when the library is loaded in this order
// (the cipher engine on the object cache) and destroyed in the reverse order when it goes; and
// the library's one fork registration.
#include <pthread.h>

#include "AlgCipher.h"
#include "KavroTokenStore.h"
#include "P11ObjectList.h"
#include "devcmd/KeyArrival.h"
#include "unix/krwunix.sync.h"

namespace Kavro {

namespace {

std::uint32_t ReadFromObjectList(void* list, std::uint64_t key, CK_ATTRIBUTE* tmpl,
                                 std::uint64_t count) {
  return static_cast<CP11ObjectList*>(list)->GetAttribute(
      key, tmpl, count, CP11ObjectList::ATTRIBUTES_WITH_SECRETS);
}

}  // namespace

CAlgCipher::CAlgCipher(CP11ObjectList& list) : m_source(&list), m_read(ReadFromObjectList) {}

CP11ObjectList g_p11ObjectList;
CAlgCipher g_AlgCipher(g_p11ObjectList);

namespace {

// No lock of the library is held across fork in the child: its one thread is not the owner a held
// lock remembers. The forking thread takes the short locks first, in the order their holders nest
// them (the object cache's, which is never held while a key is awaited, before the token API's and
// the handle generations' it may take), so that what they guard is whole in the child; the parent
// releases them and the child makes them, and the keys' store locks, afresh.
void PrepareFork() noexcept {
  g_p11ObjectList.Mutex().lock();
  kavrot::PrepareTokenApiFork();
  devcmd::PrepareGenerationsForFork();
}

void ParentAfterFork() noexcept {
  devcmd::ReleaseGenerationsAfterFork();
  kavrot::ParentAfterTokenApiFork();
  g_p11ObjectList.Mutex().unlock();
}

void ChildAfterFork() noexcept {
  devcmd::FreshGenerationsInChild();
  kavrot::ChildAfterTokenApiFork();
  KRW::FreshMutex(g_p11ObjectList.Mutex().native_handle(), PTHREAD_MUTEX_RECURSIVE);
}

// An object found changed through its handle is read again in the cache under that handle.
void ReadChangedObject(std::uint32_t slot, std::uint32_t entry, std::uint32_t, const unsigned char* record,
                       std::uint32_t length) {
  try {
    g_p11ObjectList.TakeChanged(slot & KAVROT_SLOT_ID_MASK, entry, record, length);
  } catch (...) {
  }
}

// Set as the library loads, never at a first use.
[[maybe_unused]] const bool g_changedObjectReader =
    (kavrot::SetChangedObjectReader(ReadChangedObject), true);

// Registered as the library loads (after the objects above are built), never at a first use.
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(PrepareFork, ParentAfterFork,
                                                           ChildAfterFork);

}  // namespace

}  // namespace Kavro
