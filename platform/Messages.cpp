/*
 * Turns a message, a tree of format texts and names, into a string in English, the user's language
 * or Polish. TMessage::In walks the tree, translates each format with the function it is given and
 * lets Fill put in the finished parts. The user's language goes through gettext, for which
 * FindMessageCatalogues has to run first if a catalogue beside the program is to be used. Polish
 * needs no such call: it looks in a map built from the compiled-in catalogue.
 */
#include "platform/Messages.h"

#include <libintl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "platform/Encoding.h"

// The Polish catalogue (po/pl.po made into a .mo file by msgfmt), compiled
// in by the build.
extern const unsigned char kPolishCatalogue[];
extern const std::size_t kPolishCatalogueSize;

namespace {

constexpr const char* kDomain = "rotokam";

// The translations of a .mo file: its table of original texts and its
// table of translations, each a count of entries of a length and an
// offset.
std::unordered_map<std::string, std::string> ReadCatalogue(const unsigned char* data, std::size_t size) {
  std::unordered_map<std::string, std::string> texts;
  // Copies the bytes out because `data` need not be aligned; a word that would run past the end
  // reads as 0.
  auto word = [&](std::size_t at, bool swapped) -> std::uint32_t {
    if (at + 4 > size) return 0;
    std::uint32_t v;
    std::memcpy(&v, data + at, 4);
    return swapped ? __builtin_bswap32(v) : v;
  };
  const std::uint32_t magic = word(0, false);
  // This is the magic number with its bytes reversed: the catalogue was written in the other byte
  // order, so every later word is swapped.
  const bool swapped = magic == 0xde120495u;
  if (magic != 0x950412deu && !swapped) return texts;
  const std::uint32_t count = word(8, swapped);
  const std::uint32_t originals = word(12, swapped);
  const std::uint32_t translations = word(16, swapped);
  auto text = [&](std::uint32_t table, std::uint32_t n) -> std::string {
    const std::uint32_t length = word(table + 8 * n, swapped);
    const std::uint32_t offset = word(table + 8 * n + 4, swapped);
    // Subtracting after the offset is known to fit avoids a 32-bit sum of offset and length that
    // could wrap.
    if (offset > size || length > size - offset) return {};
    return std::string(reinterpret_cast<const char*>(data) + offset, length);
  };
  for (std::uint32_t n = 0; n < count; ++n) {
    std::string original = text(originals, n);
    // The empty original holds the catalogue's header, not a message, so it is left out.
    if (!original.empty()) texts.emplace(std::move(original), text(translations, n));
  }
  return texts;
}

}  // namespace

namespace messages_testing {

std::string Fill(const std::string& format, const std::vector<std::string>& parts) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 >= format.size()) {
      out += format[i];
      continue;
    }
    if (format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (format[i + 1] == 's' && next < parts.size()) {
      out += parts[next++];
      ++i;
      continue;
    }
    // %N$s
    std::size_t j = i + 1;
    std::size_t n = 0;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') n = n * 10 + static_cast<std::size_t>(format[j++] - '0');
    // With parts a and b, "%2$s" gives n = 2 and puts in b; i then stands on the s. A number
    // outside 1 to the count of parts fails here, and the % is copied below with the rest
    // following as plain text.
    if (j + 1 < format.size() && j > i + 1 && format[j] == '$' && format[j + 1] == 's' && n >= 1 && n <= parts.size()) {
      out += parts[n - 1];
      i = j + 1;
      continue;
    }
    out += format[i];
  }
  return out;
}

std::string PolishOf(const char* text) {
  // Read once, at the first call; later calls only search the map.
  static const std::unordered_map<std::string, std::string> polish =
      ReadCatalogue(kPolishCatalogue, kPolishCatalogueSize);
  const auto found = polish.find(text);
  // An entry with an empty translation counts as untranslated.
  return found == polish.end() || found->second.empty() ? std::string(text) : found->second;
}

}  // namespace messages_testing

TMessage::TMessage(const char* text, std::vector<TMessage> parts) : text_(text), parts_(std::move(parts)) {}

TMessage::TMessage(std::string name) : name_(std::move(name)) {}

template <typename Translate>
std::string TMessage::In(Translate translate) const {
  if (!text_) return name_;
  std::vector<std::string> parts;
  // Parts use the same translator, so a nested cause comes out in the sentence's language. Fill
  // never rescans what it puts in, so a % in a path stays as it is.
  for (const TMessage& part : parts_) parts.push_back(part.In(translate));
  return messages_testing::Fill(translate(text_), parts);
}

std::string TMessage::InEnglish() const {
  return In([](const char* text) { return std::string(text); });
}

std::string TMessage::InUserLanguage() const {
  return In([](const char* text) { return std::string(dgettext(kDomain, text)); });
}

AnsiString TMessage::InPolish() const {
  // Converted once, after the whole UTF-8 text is put together.
  return Utf8ToCp1250OrAsIs(In([](const char* text) { return messages_testing::PolishOf(text); }));
}

namespace {

template <typename Text>
auto Joined(const TMessages& messages, Text text) {
  // The call inside decltype is never run; it only gives the string type.
  decltype(text(messages.front())) out;
  for (const TMessage& m : messages) {
    if (m.Empty()) continue;
    if (!out.empty()) out += ' ';
    out += text(m);
  }
  return out;
}

}  // namespace

std::string InEnglish(const TMessages& messages) {
  return messages.empty() ? std::string() : Joined(messages, [](const TMessage& m) { return m.InEnglish(); });
}

std::string InUserLanguage(const TMessages& messages) {
  return messages.empty() ? std::string() : Joined(messages, [](const TMessage& m) { return m.InUserLanguage(); });
}

AnsiString InPolish(const TMessages& messages) {
  return messages.empty() ? AnsiString() : Joined(messages, [](const TMessage& m) { return m.InPolish(); });
}

TMessage ErrorMessage(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return N_("permission denied");
    case ENOENT:
      return N_("it is not there");
    case EBUSY:
      return N_("it is in use");
    case ENOSPC:
    case EDQUOT:
      return N_("no room is left on its disk");
    case EROFS:
      return N_("its file system is read-only");
    case EIO:
      return N_("an input or output error");
    case ENODEV:
    case ENXIO:
      return N_("the device is not there");
    case EWOULDBLOCK:
      return N_("another program holds it");
    default:
      break;
  }
  const char* words = strerrordesc_np(error);
  // A std::string makes a name, so these words are not looked up in the catalogue; an unknown
  // number has no description and is shown as digits.
  return words ? std::string(words) : "error " + std::to_string(error);
}

void FindMessageCatalogues() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path folder = program.parent_path();
    // For /opt/x/bin/program these are /opt/x/bin/locale, then /opt/x/share/locale; the first with
    // a Polish catalogue wins.
    for (const std::filesystem::path& locale : {folder / "locale", folder.parent_path() / "share" / "locale"}) {
      if (std::filesystem::exists(locale / "pl" / "LC_MESSAGES" / (std::string(kDomain) + ".mo"), error)) {
        bindtextdomain(kDomain, locale.c_str());
        break;
      }
    }
  }
  // Needed wherever the catalogue lies: gettext would otherwise convert to the locale's character
  // set.
  bind_textdomain_codeset(kDomain, "UTF-8");
}
