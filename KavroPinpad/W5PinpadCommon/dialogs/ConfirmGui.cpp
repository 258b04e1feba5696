/*
 * Builds a fixed-size confirmation dialog with an animation beside four text lines. Once InidParam
 * has started a timer, each tick asks the key through the caller's callback whether it has
 * answered. Each tick stamps the request type into the caller's block and passes that block's
 * fields to the callback. A result equal to the pending code leaves the dialog open; any other
 * result is kept, the poll stops and the dialog accepts, so the caller reads the outcome through
 * GetReturnValue and not from exec.
 */
#include "ConfirmGui.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMovie>
#include <QTimerEvent>
#include <QVBoxLayout>

#include <climits>
#include <cstring>

#include "PinpadProtocol.h"
#include "PollCall.h"

namespace {

QLabel* TextLabel(const QString& text, int points, QWidget* parent) {
  QLabel* label = new QLabel(text, parent);
  QFont font("Monospace");
  font.setPointSize(points);
  font.setBold(true);
  font.setWeight(75);
  label->setFont(font);
  label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  return label;
}

}  // namespace

ConfirmGui::ConfirmGui(QWidget* parent)
    : CustomBaseDialog(parent),
      m_result(PINPAD_RESULT_FAILED),
      m_timerId(0),
      m_callback(nullptr),
      m_device(0),
      m_pendingCode(PINPAD_POLL_AGAIN),
      m_param(nullptr) {
  // Without the close button the dialog ends only through the accept in timerEvent.
  setWindowFlags(windowFlags() & ~Qt::WindowCloseButtonHint);
  setFixedSize(350, 150);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setWindowTitle(tr("确认信息"));

  m_pictureLabel = new QLabel(this);
  m_pictureLabel->setObjectName("pictureLabel");
  m_pictureLabel->setFixedSize(194, 138);
  m_pictureLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  QFont pictureFont("Monospace");
  pictureFont.setPointSize(10);
  pictureFont.setBold(true);
  pictureFont.setWeight(75);
  m_pictureLabel->setFont(pictureFont);
  m_movie = new QMovie(":/resources/PlayAviCNBle.gif", QByteArray(), this);
  m_pictureLabel->setMovie(m_movie);
  m_movie->start();

  m_tipLabel = TextLabel(tr("温馨提示 :"), 8, this);
  m_infoLabel = TextLabel(tr("确认信息"), 8, this);
  m_okLabel = TextLabel(tr("确认请按\"OK\"键"), 7, this);
  m_cancelLabel = TextLabel(tr("取消请按\"C\"键"), 7, this);
  QVBoxLayout* texts = new QVBoxLayout();
  texts->addWidget(m_tipLabel, 2);
  texts->addWidget(m_infoLabel, 3);
  texts->addStretch(1);
  texts->addWidget(m_okLabel, 4);
  texts->addWidget(m_cancelLabel, 5);
  texts->addStretch(1);
  QHBoxLayout* layout = new QHBoxLayout(this);
  layout->addWidget(m_pictureLabel);
  layout->addLayout(texts);
}

ConfirmGui::~ConfirmGui() = default;

void ConfirmGui::InidParam(std::uint32_t device, void* callback, std::uint32_t pendingCode,
                           tagPADPARAM* param) {
  // The id is kept so timerEvent can tell its own timer apart. No tick is delivered before this
  // method returns, so the fields set below are in place before the first poll.
  m_timerId = startTimer(PINPAD_POLL_INTERVAL_MS, Qt::CoarseTimer);
  m_device = device;
  m_callback = callback;
  m_pendingCode = pendingCode;
  m_param = param;
}

std::uint32_t ConfirmGui::GetReturnValue(std::uint32_t* result) {
  if (result != nullptr) *result = m_result;
  return m_result;
}

void ConfirmGui::timerEvent(QTimerEvent* event) {
  if (event->timerId() != m_timerId || m_timerId == 0) return;
  // Without a callback or block the tick does nothing and the dialog stays open.
  if (m_callback == nullptr || m_param == nullptr) return;
  unsigned char keyInfo[PINPAD_KEYINFO_SIZE] = {};
  keyInfo[0] = PINPAD_KEYINFO_EVENT_POLL;
  m_param->nRequestType = PAD_USE_TYPE_SIGNCONFIRM;
  // The length at 212 is handed over by address so the callback can rewrite it in the block.
  auto* insRecvLength = reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(m_param) +
                                                         offsetof(tagPADPARAM, nInsRecvLen));
  const std::uint32_t result = PinpadPoll::Call([&] {
    return reinterpret_cast<PinpadButtonPollCallback>(m_callback)(
        m_device, keyInfo, PINPAD_KEYINFO_SIZE, m_param->bDisplayByte, m_param->cCodeForm,
        m_param->nFontGroups, m_param->pbInsRecv, insRecvLength, m_param->pbFontMap,
        m_param->nFontMapLen);
  });
  // Any code other than the pending one, failure codes included, ends the poll.
  if (result == m_pendingCode) return;
  m_result = result;
  m_movie->stop();
  killTimer(m_timerId);
  // Zeroing the id makes a tick that was already queued return at the first check.
  m_timerId = 0;
  accept();
}

// Swallowing every key keeps Escape from rejecting the dialog.
void ConfirmGui::keyPressEvent(QKeyEvent*) {}

bool ConfirmGui::OpenFileDialg(char* buffer) {
  const QString path = QFileDialog::getOpenFileName(this, "open file", QDir::currentPath(), QString(),
                                                    nullptr, QFileDialog::Options());
  if (path.isEmpty() || buffer == nullptr) return false;
  const QByteArray bytes = QFile::encodeName(path);
  // Sizes of PATH_MAX or more are refused so the terminator written after the bytes still fits.
  if (bytes.size() >= PATH_MAX) return false;
  std::memcpy(buffer, bytes.constData(), static_cast<std::size_t>(bytes.size()));
  buffer[bytes.size()] = '\0';
  return true;
}
