// The process-wide objects of the object API, built when the library is loaded in this order
// (the cipher engine on the object cache) and destroyed in the reverse order when it goes.
#include "AlgCipher.h"
#include "P11ObjectList.h"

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

}  // namespace Kavro
