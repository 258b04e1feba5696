// The token library's object layer exception: a code with a message and its source position.
#ifndef KRW_QVTEXCEPTION_H
#define KRW_QVTEXCEPTION_H

#include <cstdint>

#include "krwerror.h"
#include "krwstring.h"

namespace Kavro {

class CQVTException : public KRW::CKrwException {
 public:
  CQVTException(unsigned long code, const KRW::CString& message, const KRW::CString& file,
                const KRW::CString& function, std::uint32_t line);
  CQVTException(const CQVTException& other) = default;
  ~CQVTException() = default;
  CQVTException& operator=(const CQVTException&) = delete;

  // "\nFile:%s\nFunction:%s\nLine:%d\n" with the file, the function and the line.
  const KRW::CString& GetPositon();
  const KRW::CString& GetMessage() const noexcept { return m_strMessage; }
  const KRW::CString& GetFile() const noexcept { return m_strFile; }
  const KRW::CString& GetFunc() const noexcept { return m_strFunction; }
  std::uint32_t GetLine() const noexcept { return m_nLine; }

 private:
  KRW::CString m_strMessage;
  KRW::CString m_strFile;
  KRW::CString m_strFunction;
  KRW::CString m_strPosition;
  std::uint32_t m_nLine;
};

}  // namespace Kavro

// Throws a Kavro::CQVTException with this source position.
#define KAVRO_THROW(code, message) \
  throw ::Kavro::CQVTException((code), (message), __FILE__, __func__, __LINE__)

#endif
