// A module with globals of its own copy of the foundation, loaded and unloaded by the test the
// way a browser host loads and unloads a plug-in: strings and buffers (data blocks of the block
// manager) and containers (nodes and storage of the memory manager), all destroyed by the
// module's own exit code when it is unloaded.
#include <cstring>

#include "krwbuffer.h"
#include "krwcoll.h"
#include "krwexport.h"
#include "krwstring.h"

namespace {

KRW::CString g_title("a global text of the module, long enough to need a block of its own");
const unsigned char kBytes[] = {0x30, 0x82, 0x01, 0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};
KRW::CBufferT<unsigned char> g_bytes(kBytes, sizeof(kBytes));
KRW::CKrwList<KRW::CString> g_names;
KRW::CKrwArray<KRW::CString> g_values;
KRW::CKrwMap<int, KRW::CString> g_byNumber;

}  // namespace

// Fills the containers and checks the globals; 0 when everything reads back.
RNB_EXTERN_C RNB_EXPORT int UnloadModule_Use() {
  try {
    for (int i = 0; i < 20; ++i) {
      KRW::CString text;
      text.Format("entry %d of the module's globals", i);
      g_names.AddTail(text);
      g_values.Add(text);
      g_byNumber.SetAt(i, text);
    }
    if (g_title.GetLength() != static_cast<int>(std::strlen(g_title.GetString()))) return 1;
    if (g_bytes.GetLength() != static_cast<int>(sizeof(kBytes))) return 2;
    if (std::memcmp(g_bytes.GetCBuffer(), kBytes, sizeof(kBytes)) != 0) return 3;
    if (g_names.GetCount() != 20 || g_values.GetCount() != 20 || g_byNumber.GetCount() != 20) {
      return 4;
    }
    return 0;
  } catch (...) {
    return -1;
  }
}
