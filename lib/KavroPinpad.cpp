// In-process bindings of the PIN pad library and the fill functions of the PIN pad requests.
#include "KavroPinpad.h"

#include <dlfcn.h>

#include <cstring>

namespace {

// The library is opened so that it is never unmapped (see KavroPinpad.h).
void* OpenLibrary(const char* name) {
  // A null name yields a null handle, which makes every Bind below return null, so each call
  // through this binding then reports PINPAD_RESULT_FAILED instead of calling into the library.
  if (name == nullptr) return nullptr;
  return ::dlopen(name, RTLD_LAZY | RTLD_NODELETE);
}

// Yields null when the library is absent or dlsym finds no such symbol; every caller checks the
// entry before calling it.
template <typename Entry>
Entry Bind(void* library, const char* name) {
  if (library == nullptr) return nullptr;
  return reinterpret_cast<Entry>(::dlsym(library, name));
}

// Bytes 12 and 13 of a block, filled in only where they are 0.
void FillSizes(tagPADPARAM& param, std::uint8_t a, std::uint8_t b) {
  // On m_param these writes persist: after a first Indicator with kind 1 stores the kind-1 pair,
  // later calls of any kind keep that pair, because the fields are no longer 0.
  if (param.bSizeA == 0) param.bSizeA = a;
  if (param.bSizeB == 0) param.bSizeB = b;
}

// The PIN entry and home-page rows share their layout and differ in the request type.
void FillPinPadRequest(tagPinpadDaemonParam* request, std::uint32_t padType, std::uint32_t slot,
                       std::uint8_t triesLeft) {
  // Zero-filling first leaves every field not set below at 0, so nothing from an earlier request
  // survives in a reused buffer.
  request->ZeroFill();
  tagPADPARAM& p = request->padParam;
  p.nOptions = PAD_OPTION_PIN;
  p.nRequestType = padType;
  p.nUserType = PAD_USER_TYPE_USER;
  p.nSlotID = slot;
  p.bPinLenBound1 = PAD_PIN_LENGTH_BOUND;
  p.bPinLenBound2 = PAD_PIN_LENGTH_BOUND;
  p.bTriesLeft = triesLeft;
  request->nPadType = padType;
  request->nFunctionType = PINPAD_FUNC_PIN;
}

}  // namespace

// ---- CKavroPinpad -------------------------------------------------------------------------------

CKavroPinpad::CKavroPinpad(const char* libraryName)
    : m_pfnIndicator(nullptr),
      m_pfnCreateKeyEx(nullptr),
      m_pfnParam(nullptr),
      m_pfnVerifyData(nullptr),
      m_param(),
      m_hLibrary(OpenLibrary(libraryName)) {
  // Each entry stays null when the library or its symbol is missing; each method checks only its
  // own entry. The VerifyData entry is bound but never called here.
  m_pfnIndicator = Bind<PFN_Pinpad_Indicator>(m_hLibrary, kPinpadIndicatorName);
  m_pfnCreateKeyEx = Bind<PFN_Pinpad_CreateKeyEx>(m_hLibrary, kPinpadCreateKeyExName);
  m_pfnVerifyData = Bind<void*>(m_hLibrary, kPinpadVerifyDataName);
  m_pfnParam = Bind<PFN_Pinpad_Param>(m_hLibrary, kPinpadParamName);
  // Runs after the binds and fills the whole block, so the constructor's own values are the only
  // non-zero fields until SetParam or FillSizes change them.
  m_param.ZeroFill();
  m_param.nSize = sizeof(tagPADPARAM);
  m_param.bByte14 = PAD_BINDING_BYTE14;
  m_param.bByte15 = PAD_BINDING_BYTE15;
  m_param.nValue20 = PAD_BINDING_VALUE20;
}

// The library handle is kept on purpose: the library stays loaded for the life of the process.
CKavroPinpad::~CKavroPinpad() = default;

// The second argument is ignored; only languageId reaches the library, as a 32-bit code passed by
// pointer, and its result is dropped.
void CKavroPinpad::SetLangID(unsigned int languageId, unsigned int /*second*/) {
  if (m_pfnParam == nullptr) return;
  std::uint32_t code = languageId;
  (void)m_pfnParam(&code);
}

// The whole block is replaced byte for byte, including nSize and the binding bytes set in the
// constructor, so the caller's values take their place.
void CKavroPinpad::SetParam(tagPADPARAM param) noexcept {
  std::memcpy(static_cast<void*>(&m_param), &param, sizeof(m_param));
}

// These overloads work on m_param, so sizes filled in by one call carry over to the next.
std::uint32_t CKavroPinpad::Indicator(void* device, void* callback, unsigned kind,
                                      tagPADKEYINFO* keyInfo) {
  return Indicator(&m_param, device, callback, kind, keyInfo);
}

std::uint32_t CKavroPinpad::CreateKey(unsigned device, void* callback, unsigned padType,
                                      tagPADKEYINFO* keyInfo) {
  return CreateKey(&m_param, device, callback, padType, keyInfo);
}

// Kind 1 takes its own size pair and every other kind takes the PIN pair; the block goes last,
// after keyInfo, in the library's argument order.
std::uint32_t CKavroPinpad::Indicator(tagPADPARAM* block, void* device, void* callback,
                                      unsigned kind, tagPADKEYINFO* keyInfo) {
  if (m_pfnIndicator == nullptr || block == nullptr) return PINPAD_RESULT_FAILED;
  if (kind == 1)
    FillSizes(*block, PAD_SIZE_A_PIN_KIND1, PAD_SIZE_B_PIN_KIND1);
  else
    FillSizes(*block, PAD_SIZE_A_PIN, PAD_SIZE_B_PIN);
  return m_pfnIndicator(device, callback, keyInfo, block);
}

// CreateKey always fills the confirmation sizes, and padType is passed after the block.
std::uint32_t CKavroPinpad::CreateKey(tagPADPARAM* block, unsigned device, void* callback,
                                      unsigned padType, tagPADKEYINFO* keyInfo) {
  if (m_pfnCreateKeyEx == nullptr || block == nullptr) return PINPAD_RESULT_FAILED;
  FillSizes(*block, PAD_SIZE_A_CONFIRM, PAD_SIZE_B_CONFIRM);
  return m_pfnCreateKeyEx(device, callback, keyInfo, block, padType);
}

// ---- CKavroDialog -------------------------------------------------------------------------------

CKavroDialog::CKavroDialog(const char* libraryName)
    : m_libraryName(libraryName != nullptr ? libraryName : ""),
      m_hasName(libraryName != nullptr),
      m_hLibrary(nullptr) {}

// Drops this binding's reference; RTLD_NODELETE keeps the library mapped.
CKavroDialog::~CKavroDialog() {
  if (void* library = m_hLibrary.load()) ::dlclose(library);
}

// Opens the library on first use. If compare_exchange_strong loses, it loads the other thread's
// handle into library, and this thread's copy is closed. If the open fails, library stays null,
// this call fails, and the next call tries to open it again.
std::uint32_t CKavroDialog::ShowDialog(unsigned dialogType, void* data) {
  void* library = m_hLibrary.load();
  if (library == nullptr) {
    // Opened without a lock held; a thread that opened it meanwhile keeps its reference.
    void* opened = OpenLibrary(m_hasName ? m_libraryName.c_str() : nullptr);
    if (opened != nullptr && !m_hLibrary.compare_exchange_strong(library, opened)) {
      ::dlclose(opened);  // library: the one kept
    } else {
      library = opened;
    }
  }
  // The entry is looked up on every call rather than kept.
  const auto show = Bind<PFN_Pinpad_ShowDialog>(library, kPinpadShowDialogName);
  if (show == nullptr) return PINPAD_RESULT_FAILED;
  return show(dialogType, data);
}

// ---- requests -----------------------------------------------------------------------------------

void FillVerifyPinRequest(tagPinpadDaemonParam* request, std::uint32_t slot,
                          std::uint8_t triesLeft, std::uint64_t keyArrival) {
  // Set after the shared fill, because that fill zeroes the whole request.
  FillPinPadRequest(request, PAD_USE_TYPE_VERIFYPIN, slot, triesLeft);
  request->padParam.nKeyArrival = keyArrival;
}

void FillOpenWebRequest(tagPinpadDaemonParam* request, std::uint32_t slot) {
  // The home-page request carries no tries count.
  FillPinPadRequest(request, PAD_USE_TYPE_OPENWEB, slot, 0);
}

// Zero-fills like the PIN requests but sets a different option, function type and pad type.
void FillConfirmRequest(tagPinpadDaemonParam* request, std::uint32_t slot,
                        std::uint32_t operation, bool pinMustChange, std::uint8_t count) {
  request->ZeroFill();
  tagPADPARAM& p = request->padParam;
  p.nOptions = PAD_OPTION_CONFIRM;
  p.nValue20 = PAD_CONFIRM_VALUE20;
  p.nRequestType = operation;
  // bOption is 1 only for the verify-PIN operation and operation 13; for example, any other
  // operation gives 0.
  p.bOption = (operation == PAD_CONFIRM_OP_VERIFYPIN || operation == PAD_CONFIRM_OP_13) ? 1 : 0;
  p.nSlotID = slot;
  p.bConfirmFlag = pinMustChange ? 1 : 0;
  p.bTriesLeft = count;
  request->nPadType = PAD_USE_TYPE_CONFIRM;
  request->nFunctionType = PINPAD_FUNC_BUTTON;
}

// Stores the caller's block pointers, not copies, so those buffers must outlive any use of the
// request; nOptions stays 0 from the zero fill.
void FillSignConfirmRequest(tagPinpadDaemonParam* request, std::uint32_t slot,
                            unsigned char* insRecv, std::uint32_t insRecvLength,
                            unsigned char* fontMap, std::uint32_t fontMapLength,
                            bool utf16Codes, std::uint32_t fontGroups, std::uint8_t displayByte) {
  request->ZeroFill();
  tagPADPARAM& p = request->padParam;
  p.nRequestType = PAD_USE_TYPE_SIGNCONFIRM;
  p.nSlotID = slot;
  p.pbInsRecv = insRecv;
  p.nInsRecvLen = insRecvLength;
  p.pbFontMap = fontMap;
  p.nFontMapLen = fontMapLength;
  p.bDisplayByte = displayByte;
  // 1 marks the codes as UTF-16 and 0 marks any other form.
  p.cCodeForm = utf16Codes ? 1 : 0;
  p.nFontGroups = fontGroups;
  request->nPadType = PAD_USE_TYPE_SIGNCONFIRM;
  request->nFunctionType = PINPAD_FUNC_BUTTON;
}
