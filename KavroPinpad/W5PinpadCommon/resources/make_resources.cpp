// Draws the PIN pad library's pictures into the build: the animation of a finger pressing the
// key's OK button (GIF, 194 x 138, 34 frames, looping), the soft keyboard's toggle icon (BMP) and
// the three pictures of the key's buttons of the signature-information dialog (PNG).
//   make_resources OUTPUT_DIR
// Everything is drawn from shapes with a fixed palette and no anti-aliasing, so the output does
// not depend on the fonts of the build machine.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QString>
#include <QVector>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Sixteen colours: every pixel drawn is one of them.
const QVector<QRgb> kPalette = {
    qRgb(255, 255, 255),  // 0 background
    qRgb(40, 44, 52),     // 1 key body
    qRgb(90, 96, 108),    // 2 key edge
    qRgb(200, 204, 210),  // 3 button face
    qRgb(20, 20, 20),     // 4 button marks
    qRgb(46, 160, 67),    // 5 OK pressed
    qRgb(240, 200, 170),  // 6 finger
    qRgb(200, 150, 120),  // 7 finger outline
    qRgb(250, 235, 225),  // 8 fingernail
    qRgb(160, 170, 180),  // 9 keyboard icon keys
    qRgb(230, 90, 60),    // 10 arrow
    qRgb(255, 255, 255),  // 11-15 unused
    qRgb(255, 255, 255), qRgb(255, 255, 255), qRgb(255, 255, 255), qRgb(255, 255, 255),
};

QColor Pal(int index) { return QColor(kPalette[index]); }

// ---- GIF writer (GIF89a, one global palette of 16 colours, LZW) ----------------------------

class BitWriter {
 public:
  void Put(unsigned code, int bits) {
    m_acc |= static_cast<std::uint32_t>(code) << m_count;
    m_count += bits;
    while (m_count >= 8) {
      m_bytes.push_back(static_cast<std::uint8_t>(m_acc & 0xFF));
      m_acc >>= 8;
      m_count -= 8;
    }
  }
  std::vector<std::uint8_t> Finish() {
    if (m_count > 0) m_bytes.push_back(static_cast<std::uint8_t>(m_acc & 0xFF));
    return m_bytes;
  }

 private:
  std::uint32_t m_acc = 0;
  int m_count = 0;
  std::vector<std::uint8_t> m_bytes;
};

std::vector<std::uint8_t> Lzw(const std::vector<std::uint8_t>& pixels, int minCodeSize) {
  const unsigned clearCode = 1u << minCodeSize;
  const unsigned endCode = clearCode + 1;
  BitWriter out;
  std::map<std::pair<unsigned, std::uint8_t>, unsigned> table;
  int codeSize = minCodeSize + 1;
  unsigned maxCode = endCode;
  out.Put(clearCode, codeSize);
  int current = -1;
  for (std::uint8_t pixel : pixels) {
    if (current < 0) {
      current = pixel;
      continue;
    }
    auto found = table.find({static_cast<unsigned>(current), pixel});
    if (found != table.end()) {
      current = static_cast<int>(found->second);
      continue;
    }
    out.Put(static_cast<unsigned>(current), codeSize);
    table[{static_cast<unsigned>(current), pixel}] = ++maxCode;
    if (maxCode >= (1u << codeSize) && codeSize < 12) ++codeSize;
    if (maxCode == 4095) {
      out.Put(clearCode, codeSize);
      table.clear();
      codeSize = minCodeSize + 1;
      maxCode = endCode;
    }
    current = pixel;
  }
  out.Put(static_cast<unsigned>(current), codeSize);
  // The reader adds one more entry on reading that code; the end code takes its width after it.
  if (maxCode + 1 >= (1u << codeSize) && codeSize < 12) ++codeSize;
  out.Put(endCode, codeSize);
  return out.Finish();
}

void Put16(std::vector<std::uint8_t>& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::vector<std::uint8_t> Indexed(const QImage& image) {
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb rgb = image.pixel(x, y) | 0xFF000000u;
      const int index = kPalette.indexOf(rgb);
      if (index < 0) {
        std::fprintf(stderr, "colour %08X outside the palette at %d,%d\n", rgb, x, y);
        std::exit(1);
      }
      pixels.push_back(static_cast<std::uint8_t>(index));
    }
  }
  return pixels;
}

bool WriteGif(const std::string& path, const std::vector<QImage>& frames,
              const std::vector<int>& delaysCs) {
  std::vector<std::uint8_t> b = {'G', 'I', 'F', '8', '9', 'a'};
  Put16(b, static_cast<unsigned>(frames[0].width()));
  Put16(b, static_cast<unsigned>(frames[0].height()));
  b.push_back(0xF3);  // global colour table of 16 entries, 8 bits per primary
  b.push_back(0);
  b.push_back(0);
  for (QRgb rgb : kPalette) {
    b.push_back(static_cast<std::uint8_t>(qRed(rgb)));
    b.push_back(static_cast<std::uint8_t>(qGreen(rgb)));
    b.push_back(static_cast<std::uint8_t>(qBlue(rgb)));
  }
  const char loop[] = "\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00";  // repeat without end
  b.insert(b.end(), loop, loop + sizeof(loop) - 1);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::uint8_t gce[] = {0x21, 0xF9, 0x04, 0x04};
    b.insert(b.end(), gce, gce + sizeof(gce));
    Put16(b, static_cast<unsigned>(delaysCs[i]));
    b.push_back(0);
    b.push_back(0);
    b.push_back(0x2C);
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, static_cast<unsigned>(frames[i].width()));
    Put16(b, static_cast<unsigned>(frames[i].height()));
    b.push_back(0);
    const int minCodeSize = 4;
    b.push_back(minCodeSize);
    const std::vector<std::uint8_t> data = Lzw(Indexed(frames[i]), minCodeSize);
    for (std::size_t at = 0; at < data.size(); at += 255) {
      const std::size_t n = std::min<std::size_t>(255, data.size() - at);
      b.push_back(static_cast<std::uint8_t>(n));
      b.insert(b.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    }
    b.push_back(0);
  }
  b.push_back(0x3B);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

// ---- Drawing ------------------------------------------------------------------------------

QPen Pen(int index, int width) {
  QPen pen(Pal(index));
  pen.setWidth(width);
  pen.setCapStyle(Qt::FlatCap);
  pen.setJoinStyle(Qt::MiterJoin);
  return pen;
}

// Letters from strokes: "C", "O" and "K" inside the box.
void DrawLetter(QPainter& p, char letter, const QRect& box, int colour) {
  p.setPen(Pen(colour, 2));
  p.setBrush(Qt::NoBrush);
  switch (letter) {
    case 'C':
      p.drawArc(box, 45 * 16, 270 * 16);
      break;
    case 'O':
      p.drawEllipse(box);
      break;
    case 'K':
      p.drawLine(box.left(), box.top(), box.left(), box.bottom());
      p.drawLine(box.left(), box.center().y(), box.right(), box.top());
      p.drawLine(box.left() + 2, box.center().y() - 1, box.right(), box.bottom());
      break;
    default:
      break;
  }
}

void DrawTriangle(QPainter& p, const QPoint& centre, int size, bool up, int colour) {
  p.setPen(Qt::NoPen);
  p.setBrush(Pal(colour));
  const int h = size / 2;
  QPolygon tri;
  if (up) {
    tri << QPoint(centre.x(), centre.y() - h) << QPoint(centre.x() - h, centre.y() + h)
        << QPoint(centre.x() + h, centre.y() + h);
  } else {
    tri << QPoint(centre.x(), centre.y() + h) << QPoint(centre.x() - h, centre.y() - h)
        << QPoint(centre.x() + h, centre.y() - h);
  }
  p.drawPolygon(tri);
}

// The key's face scaled into rect: four round buttons, power with "C", up, down and "OK".
// okPressed lights the OK button. Returns the centre of the OK button.
QPoint DrawKeyFace(QPainter& p, const QRect& rect, bool okPressed) {
  p.setPen(Pen(2, 2));
  p.setBrush(Pal(1));
  p.drawRoundedRect(rect, 12, 12);
  const int r = rect.height() / 5;
  const int cy = rect.center().y();
  const int step = rect.width() / 4;
  QPoint okCentre;
  for (int i = 0; i < 4; ++i) {
    const QPoint c(rect.left() + step / 2 + i * step, cy);
    const bool ok = i == 3;
    p.setPen(Pen(2, 1));
    p.setBrush(Pal(ok && okPressed ? 5 : 3));
    p.drawEllipse(c, r, r);
    const QRect mark(c.x() - r / 2, c.y() - r / 2, r, r);
    switch (i) {
      case 0:
        DrawLetter(p, 'C', mark, 4);
        break;
      case 1:
        DrawTriangle(p, c, r, true, 4);
        break;
      case 2:
        DrawTriangle(p, c, r, false, 4);
        break;
      default: {
        const int w = r / 2;
        DrawLetter(p, 'O', QRect(c.x() - w - 1, c.y() - w / 2 - 2, w, w + 3), 4);
        DrawLetter(p, 'K', QRect(c.x() + 2, c.y() - w / 2 - 2, w - 1, w + 3), 4);
        okCentre = c;
        break;
      }
    }
  }
  return okCentre;
}

// A finger whose tip lies at tip, coming from below right.
void DrawFinger(QPainter& p, const QPoint& tip, int width) {
  QPainterPath finger;
  const QRect nailBox(tip.x() - width / 2 + 3, tip.y() + 2, width - 6, width - 2);
  finger.addRoundedRect(QRect(tip.x() - width / 2, tip.y(), width, 200), width / 2, width / 2);
  p.setPen(Pen(7, 2));
  p.setBrush(Pal(6));
  p.drawPath(finger);
  p.setPen(Pen(7, 1));
  p.setBrush(Pal(8));
  p.drawRoundedRect(nailBox, 4, 4);
}

QImage Blank(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(Pal(0));
  return image;
}

std::vector<QImage> AnimationFrames(std::vector<int>& delays) {
  // 0-9 the finger comes in, 10-13 it presses OK, 14-23 it leaves, 24-33 the key alone.
  std::vector<QImage> frames;
  for (int i = 0; i < 34; ++i) {
    QImage image = Blank(194, 138);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    const bool pressing = i >= 10 && i <= 13;
    const QPoint ok = DrawKeyFace(p, QRect(6, 30, 182, 60), pressing);
    const QPoint start(ok.x() + 30, 160);
    int travel = -1;  // 0 = outside, 10 = on the button
    if (i < 10) {
      travel = i + 1;
    } else if (i <= 13) {
      travel = 10;
    } else if (i < 24) {
      travel = 23 - i;
    }
    if (travel > 0) {
      const QPoint tip(start.x() + (ok.x() - start.x()) * travel / 10,
                       start.y() + (ok.y() - 4 - start.y()) * travel / 10 + (pressing ? 3 : 0));
      DrawFinger(p, tip, 22);
    }
    p.end();
    frames.push_back(image);
    delays.push_back(pressing ? 50 : 20);
  }
  return frames;
}

QImage KeyboardIcon() {
  QImage image = Blank(28, 20);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Pen(2, 1));
  p.setBrush(Pal(1));
  p.drawRect(1, 1, 25, 12);
  p.setPen(Qt::NoPen);
  p.setBrush(Pal(9));
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 7; ++col) p.drawRect(3 + col * 3, 3 + row * 3, 1, 1);
  }
  p.drawRect(7, 11, 12, 1);
  DrawTriangle(p, QPoint(14, 16), 6, false, 10);
  p.end();
  return image;
}

// The three pictures of the signature-information dialog: the key's buttons, the finger on
// OK, and OK pressed.
QImage ButtonPicture(int style) {
  QImage image = Blank(120, 64);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing, false);
  const QPoint ok = DrawKeyFace(p, QRect(2, 8, 116, 40), style == 3);
  if (style >= 2) DrawFinger(p, QPoint(ok.x(), ok.y() - 2 + (style == 3 ? 2 : 0)), 14);
  p.end();
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_resources OUTPUT_DIR\n");
    return 2;
  }
  const QString dir = QString::fromLocal8Bit(argv[1]) + "/";
  std::vector<int> delays;
  const std::vector<QImage> frames = AnimationFrames(delays);
  bool ok = WriteGif((dir + "PlayAviCNBle.gif").toStdString(), frames, delays);
  ok = KeyboardIcon().save(dir + "Keyboard_Down.bmp", "BMP") && ok;
  for (int style = 1; style <= 3; ++style) {
    ok = ButtonPicture(style).save(dir + QString("KeyPushOKStyle%1.png").arg(style), "PNG") && ok;
  }
  if (!ok) std::fprintf(stderr, "make_resources: could not write into %s\n", argv[1]);
  return ok ? 0 : 1;
}
