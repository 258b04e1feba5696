// The waits of the key's command set, and a key's wait followed command by command.
#include "registry/KeyWaits.h"

#include <initializer_list>

#include "KeySteps.h"

namespace ZizeWaits {

namespace {

constexpr std::uint16_t kWaits = 0x9001;
constexpr std::uint16_t kOk = 0x9000;
// A masked byte: any value.
constexpr int kAny = -1;

// A pattern from its bytes (kAny: any byte there) and an exact length (0: any).
Pattern P(std::initializer_list<int> bytes, std::uint16_t length = 0) {
  Pattern p;
  for (const int b : bytes) {
    p.bytes[p.count] = static_cast<std::uint8_t>(b == kAny ? 0 : b);
    p.mask[p.count] = static_cast<std::uint8_t>(b == kAny ? 0x00 : 0xFF);
    ++p.count;
  }
  p.length = length;
  return p;
}

// The PIN's tries counter, read before a PIN command and after its verdict.
const Pattern kTriesRead = P({0x10, 0xF6, 0x00, 0x10, 0x04}, 5);
// A keypad operation: the short form without data, exactly five bytes.
constexpr std::uint16_t kKeypadForm = 5;

// The commands that leave the key waiting. The keypad forms come before the forms with data
// (their first four bytes are the same); the last row takes any other command answered 90 01.
const Row kRows[] = {
    {"user PIN verification on the keypad", P({0x84, 0x20, 0x00, 0x00, 0x00}, kKeypadForm),
     Kind::kButton, kTriesRead, true},
    {"user PIN verification", P({0x84, 0x20, 0x00, 0x00}), Kind::kButton, kTriesRead, true},
    {"user PIN change on the keypad", P({0x84, 0x24, 0x00, 0x00, 0x00}, kKeypadForm),
     Kind::kButton, kTriesRead, false},
    {"user PIN change or set", P({0x84, 0x24, 0x00, 0x00}), Kind::kButton, kTriesRead, false},
    {"initialisation on the keypad", P({0xE0, 0xF0, 0x00, 0x00, 0x00}, kKeypadForm),
     Kind::kButton, Pattern{}, false},
    // E0 F0 80 00 00 asks whether an initialisation was confirmed ("8436" keys).
    {"initialisation", P({0xE0, 0xF0, 0x00, 0x00}), Kind::kButton,
     P({0xE0, 0xF0, 0x80, 0x00, 0x00}, 5), false},
    {"key-pair deletion", P({0xE0, 0x44, kAny, kAny, 0x00}, 5), Kind::kButton, Pattern{}, false},
    {"key-pair deletion of one key", P({0xE0, 0x22, 0x81, 0xBA, 0x03}), Kind::kButton,
     P({0xE0, 0x2A, 0xE0, 0x4B, 0x00}, 5), false},
    {"bank signing", P({0xE0, 0x22, 0x41, 0xE6}), Kind::kButton,
     P({0xE0, 0x2A, 0xEE, 0x9A, 0x00}, 5), false},
    {"keypad entry", P({0xEB, 0x1E, 0x01, 0xE8, 0x00}, 5), Kind::kKeypad, Pattern{}, false},
    {"second keypad entry", P({0xEB, 0x1E, 0x02, 0xE8, 0x00}, 5), Kind::kKeypad, Pattern{}, false},
    {"any other command answered 90 01", P({kAny}), Kind::kButton, Pattern{}, false},
};

const Member kMembers[] = {
    {"button poll", P({0xFD, 0x00, 0x00, 0x00, 0x00}, 5), Role::kPoll, true, false},
    {"coordinate poll", P({0xEB, 0x1E, 0x01, 0xE4, 0x04}, 5), Role::kPoll, true, false},
    {"poll notice", P({0xFD, 0x00, 0x00, 0xDA, 0x00}, 5), Role::kStep, true, false},
    {"glyphs of the display text", P({0xFC, 0xE1, 0x03}), Role::kStep, true, false,
     Kept::kWhenTaken, false, true},
    {"second keypad entry", P({0xEB, 0x1E, 0x02, 0xE8, 0x00}, 5), Role::kStep, false, true,
     Kept::kWhateverAnswered, true},
    {"keypad PIN verification", P({0x84, 0x20, 0x00, 0x00, 0x00}, kKeypadForm), Role::kTakesPin,
     false, true},
    {"keypad PIN change", P({0x84, 0x24, 0x00, 0x00, 0x00}, kKeypadForm), Role::kTakesPin, false,
     true},
    {"keypad initialisation", P({0xE0, 0xF0, 0x00, 0x00, 0x00}, kKeypadForm), Role::kTakesPin,
     false, true},
    {"end command", P({0xFD, 0x09, 0x1B, 0x00, 0x00}, 5), Role::kEnd, true, true},
};
static_assert(sizeof(kMembers) / sizeof(kMembers[0]) <= 32, "a bit a member in m_stepsTaken");


template <typename T, std::size_t N>
const T* Table(const T (&table)[N], std::size_t* count) {
  if (count != nullptr) *count = N;
  return table;
}

// A poll's answer that gives the operation's verdict: done (90 00, 90 0A) or a wrong PIN (63 Cx).
bool Confirms(std::uint16_t sw) { return sw == kOk || sw == 0x900A || (sw & 0xFFF0) == 0x63C0; }

// An answer to a poll or a keypad operation that says the key waits no more: a verdict, cancelled
// (90 0C), the key's own time-out (90 0F), a blocked PIN (69 83), nothing waits (69 85).
bool SaysOver(std::uint16_t sw) {
  return Confirms(sw) || sw == 0x900C || sw == 0x900F || sw == 0x6983 || sw == 0x6985;
}

// A glyph command: FC E1 03 00 00 HH LL n records.
constexpr std::uint32_t kGlyphCountAt = 7;
// A text a key brings with its 90 01: L (two bytes), then the cells.
constexpr std::uint32_t kTextHead = 2;
constexpr std::uint32_t kCellBytes = 4;

bool BelongsTo(const Member& m, Kind kind) { return kind == Kind::kButton ? m.button : m.keypad; }

// The member of a wait of that kind that a command is, or none.
const Member* MemberIn(Kind kind, const std::uint8_t* command, std::uint32_t length) {
  for (const Member& m : kMembers)
    if (BelongsTo(m, kind) && m.command.Matches(command, length)) return &m;
  return nullptr;
}

std::uint32_t BitOf(const Member& m) { return 1u << static_cast<unsigned>(&m - kMembers); }

}  // namespace

bool Pattern::Matches(const std::uint8_t* command, std::uint32_t size) const {
  if (count == 0 || command == nullptr || size < count || (length != 0 && size != length))
    return false;
  for (std::uint8_t i = 0; i < count; ++i)
    if ((command[i] & mask[i]) != bytes[i]) return false;
  return true;
}

const Row* Rows(std::size_t* count) { return Table(kRows, count); }
const Member* Members(std::size_t* count) { return Table(kMembers, count); }

const Row& RowOf(const std::uint8_t* command, std::uint32_t length) {
  for (const Row& row : kRows)
    if (row.begins.Matches(command, length)) return row;
  return kRows[sizeof(kRows) / sizeof(kRows[0]) - 1];
}

Role RoleIn(Kind kind, const std::uint8_t* command, std::uint32_t length) {
  const Member* m = MemberIn(kind, command, length);
  return m != nullptr ? m->role : Role::kOutside;
}

bool BeginsPinPreparation(const std::uint8_t* command, std::uint32_t length) {
  return keysteps::IsTriesRead(command, length);
}

bool PreparesPinCommand(const std::uint8_t* command, std::uint32_t length) {
  return keysteps::PreparesPinCommand(command, length);
}

bool IsOperationsOwnStep(Kind kind, const std::uint8_t* command, std::uint32_t length) {
  const Member* m = MemberIn(kind, command, length);
  return m != nullptr && m->role == Role::kStep && m->operationsOwn;
}

std::uint32_t GlyphCells(const std::uint8_t* command, std::uint32_t length) {
  if (length <= kGlyphCountAt || !IsOperationsOwnStep(Kind::kButton, command, length)) return 0;
  return command[kGlyphCountAt];
}

std::uint32_t TextCells(const std::uint8_t* reply, std::uint32_t length) {
  // The status word is not the text's.
  if (reply == nullptr || length < 2 + kTextHead) return 0;
  return (length - 2 - kTextHead) / kCellBytes;
}

void CKeyWait::Begin(const Row* row, const std::uint8_t* command, std::uint32_t length) {
  m_row = row;
  m_stepsTaken = 0;
  // A wait begun by a step that is taken once (the second entry asked for on its own) has had it.
  const Member* m = MemberIn(row->kind, command, length);
  if (m != nullptr && m->once) m_stepsTaken |= BitOf(*m);
}

CKeyWait::Outcome CKeyWait::Follow(const std::uint8_t* command, std::uint32_t length,
                                   const Answer& answer) {
  Outcome out;
  const Row* wait = m_row;
  if (answer.keyGone) {
    // A key that left waits for nothing.
    Forget();
    out.step = wait != nullptr ? Step::kEnded : Step::kNone;
    out.row = wait;
    return out;
  }
  if (!answer.fromKey) {
    out.step = wait != nullptr ? Step::kUnchanged : Step::kNone;
    out.row = wait;
    return out;
  }
  const std::uint16_t sw = answer.sw;
  if (wait != nullptr) {
    out.row = wait;
    const Member* member = MemberIn(wait->kind, command, length);
    switch (member != nullptr ? member->role : Role::kOutside) {
      case Role::kPoll:
        if (sw == kWaits) {
          out.step = Step::kGoesOn;
        } else {
          out.step = Step::kEnded;
          out.confirmed = Confirms(sw);
          out.endOnKey = !SaysOver(sw);
          Forget();
        }
        return out;
      case Role::kStep: {
        // Kept in the wait when the key took it as the wait's (a glyph chunk), or whatever it
        // answered (the notice, the second entry), and a step taken once only the first time.
        const bool taken = member->kept == Kept::kWhateverAnswered || sw == kOk || sw == kWaits;
        const bool again = member->once && (m_stepsTaken & BitOf(*member)) != 0;
        if (taken && !again) {
          if (member->once) m_stepsTaken |= BitOf(*member);
          out.step = Step::kStep;
          return out;
        }
        break;
      }
      case Role::kTakesPin:
        if (sw == kWaits) {
          Begin(&RowOf(command, length), command, length);
          out.step = Step::kBecomes;
          out.row = m_row;
        } else {
          // The keypad entry is over: the operation's verdict at once, or its refusal (which
          // may leave the key in its entry: ended on the key too).
          out.step = Step::kEnded;
          out.row = &RowOf(command, length);
          out.confirmed = Confirms(sw);
          out.endOnKey = !SaysOver(sw);
          Forget();
        }
        return out;
      case Role::kEnd:
        if (sw == kOk) {
          out.step = Step::kEnded;
          Forget();
        } else {
          out.step = Step::kUnchanged;
        }
        return out;
      case Role::kOutside:
        break;
    }
    // Outside the wait: refused, or (90 01) the key asked for another one.
    if (sw != kWaits) {
      out.step = Step::kUnchanged;
      return out;
    }
  } else if (sw != kWaits) {
    return out;
  }
  Begin(&RowOf(command, length), command, length);
  out.step = Step::kBegins;
  out.row = m_row;
  return out;
}

}  // namespace ZizeWaits
