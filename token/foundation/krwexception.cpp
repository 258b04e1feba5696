// KrwThrow and the object layer's exception.
#include "krwexception.h"

namespace KRW {

// Never returns: the code travels inside the CKrwException thrown by value.
void KrwThrow(int code) { throw CKrwException(code); }

}  // namespace KRW

namespace Kavro {

CQVTException::CQVTException(unsigned long code, const KRW::CString& message,
                             const KRW::CString& file, const KRW::CString& function,
                             std::uint32_t line)
    : KRW::CKrwException(static_cast<int>(static_cast<std::uint32_t>(code))),
      m_strMessage(message),
      m_strFile(file),
      m_strFunction(function),
      m_nLine(line) {}

// Each call rebuilds m_strPosition and returns a reference to it, so the text behind an earlier
// reference changes too.
const KRW::CString& CQVTException::GetPositon() {
  m_strPosition.Format("\nFile:%s\nFunction:%s\nLine:%d\n", m_strFile.GetString(),
                       m_strFunction.GetString(), static_cast<int>(m_nLine));
  return m_strPosition;
}

}  // namespace Kavro
