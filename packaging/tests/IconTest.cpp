// The hicolor icons made from the program's 32 x 32 picture: every size
// is there, square, and crisp: an icon holds only the picture's own colours
// (no blended edges), and where the size is a whole multiple of 32 every
// picture pixel became an even block of that colour.
#include <gtest/gtest.h>

#include <QImage>
#include <QSet>
#include <QString>

namespace {

QImage Load(const QString& path, const char* format) {
  QImage image;
  image.load(path, format);
  return image.convertToFormat(QImage::Format_ARGB32);
}

QSet<QRgb> Colours(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) colours.insert(image.pixel(x, y));
  return colours;
}

class IconTest : public testing::TestWithParam<int> {};

TEST_P(IconTest, IsSquareAndHoldsOnlyThePicturesColours) {
  const int size = GetParam();
  const QImage picture = Load(ROTOKAM_PICTURE, "XPM");
  ASSERT_EQ(picture.size(), QSize(32, 32));
  const QImage icon = Load(QString(ROTOKAM_ICON_DIR) + "/" + QString::number(size) + ".png", "PNG");
  ASSERT_FALSE(icon.isNull()) << size << ".png is not there";
  EXPECT_EQ(icon.size(), QSize(size, size));
  const QSet<QRgb> allowed = Colours(picture);
  for (QRgb colour : Colours(icon))
    EXPECT_TRUE(allowed.contains(colour)) << "a colour not in the picture: #" << std::hex << colour;
  EXPECT_EQ(icon.pixel(0, 0), picture.pixel(0, 0)) << "corners keep the picture's (transparent) corner";
  if (size % 32 == 0) {
    const int k = size / 32;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        ASSERT_EQ(icon.pixel(x, y), picture.pixel(x / k, y / k)) << "at " << x << "," << y;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, IconTest, testing::Values(16, 22, 24, 32, 48, 64, 128, 256));

}  // namespace
