// rotokam-icon-png: the program's 32 x 32 picture as square PNG icons of
// the given sizes, scaled nearest-neighbour so that every pixel of an icon
// is a pixel of the picture (no blended edges: it stays crisp).
//
//   rotokam-icon-png PICTURE.xpm OUTPUT_FOLDER SIZE...
//
// writes OUTPUT_FOLDER/SIZE.png for every SIZE.
#include <QImage>
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace {

// Pixel x of a row `to` wide samples the picture's pixel under its centre.
int SourceIndex(int x, int to, int from) { return static_cast<int>((2LL * x + 1) * from / (2LL * to)); }

QImage Scaled(const QImage& picture, int size) {
  QImage icon(size, size, QImage::Format_ARGB32);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      icon.setPixel(x, y,
                    picture.pixel(SourceIndex(x, size, picture.width()), SourceIndex(y, size, picture.height())));
  return icon;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PICTURE.xpm OUTPUT_FOLDER SIZE...\n", argv[0]);
    return 2;
  }
  QImage picture;
  if (!picture.load(QString::fromLocal8Bit(argv[1]), "XPM")) {
    std::fprintf(stderr, "%s: cannot read the picture %s\n", argv[0], argv[1]);
    return 1;
  }
  picture = picture.convertToFormat(QImage::Format_ARGB32);
  const QString folder = QString::fromLocal8Bit(argv[2]);
  for (int i = 3; i < argc; ++i) {
    char* end = nullptr;
    const long size = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || size < 1 || size > 1024) {
      std::fprintf(stderr, "%s: '%s' is no icon size (1..1024)\n", argv[0], argv[i]);
      return 2;
    }
    const QString path = folder + "/" + QString::number(size) + ".png";
    if (!Scaled(picture, static_cast<int>(size)).save(path, "PNG")) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(path));
      return 1;
    }
  }
  return 0;
}
