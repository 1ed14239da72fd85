/*
 * Checks how a base directory and a configured path are joined, first under POSIX rules and then
 * under Windows rules, which have a function of their own. Each case compares the exact resulting
 * text, so separators and dot components matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config.h"

namespace vell {
namespace {

struct JoinCase {
  std::string_view base;
  std::string_view value;
  std::string_view joined;
};

TEST(ResolveConfigPath, PosixJoinsRelativeValuesAndKeepsAbsoluteOnes) {
  // An empty value still gets a separator, giving /srv/app/, while an empty base adds none. The
  // literals are split before app because a hex escape would take the a as another digit.
  const JoinCase cases[] = {
      {"/srv/app", "data/chunks.db", "/srv/app/data/chunks.db"},
      {"/srv/app", "./m/../x.onnx", "/srv/app/./m/../x.onnx"},  // taken as written
      {"/srv/app", "/var/db/x.db", "/var/db/x.db"},
      {"/srv/app", ":memory:", "/srv/app/:memory:"},
      {"/srv/app", "", "/srv/app/"},
      {"/srv/app/", "x", "/srv/app/x"},
      {"/", "x", "/x"},
      {"", "x", "x"},
      {"rel", "x", "rel/x"},
      {"/srv/app", "C:\\data", "/srv/app/C:\\data"},
      {"/srv/\xFF"
       "app",
       "x",
       "/srv/\xEF\xBF\xBD"
       "app/x"},  // base made valid text
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(resolve_config_path(c.base, c.value), c.joined) << c.base << " + " << c.value;
  }
}

TEST(ResolveConfigPath, WindowsRules) {
  const JoinCase cases[] = {
      // Extended-length base: components appended one by one.
      {R"(\\?\C:\app)", "data/chunks.db", R"(\\?\C:\app\data\chunks.db)"},
      {R"(\\?\C:\app)", R"(.\models\..\m.onnx)", R"(\\?\C:\app\m.onnx)"},
      {R"(\\?\C:\app)", R"(..\..\..\x.db)", R"(\\?\C:\x.db)"},
      {R"(\\?\C:\app\sub)", R"(..\x.db)", R"(\\?\C:\app\x.db)"},
      {R"(\\?\C:\app)", R"(\db\x.db)", R"(\\?\C:\db\x.db)"},
      {R"(\\?\C:\app)", "a//b/./c", R"(\\?\C:\app\a\b\c)"},
      {R"(\\?\C:\app\)", "x", R"(\\?\C:\app\x)"},
      {R"(\\?\C:\app)", "", R"(\\?\C:\app\)"},
      {R"(\\?\UNC\srv\share\dir)", "a/b", R"(\\?\UNC\srv\share\dir\a\b)"},
      {R"(\\?\UNC\srv\share\dir)", R"(..\..\x)", R"(\\?\UNC\srv\share\x)"},
      {R"(\\?\UNC\srv\share)", "x", R"(\\?\UNC\srv\share\x)"},
      // Absolute values and values with a drive stay as written.
      {R"(\\?\C:\app)", R"(D:\x.db)", R"(D:\x.db)"},
      {R"(C:\app)", "D:/x.db", "D:/x.db"},
      {R"(C:\app)", "D:data", "D:data"},
      {R"(C:\app)", R"(\\server\share\x.db)", R"(\\server\share\x.db)"},
      {R"(C:\app)", "//server/share/x.db", "//server/share/x.db"},
      {R"(C:\app)", R"(\\.\pipe\x)", R"(\\.\pipe\x)"},
      {R"(C:\app)", R"(\\?\D:\x)", R"(\\?\D:\x)"},
      // Plain bases.
      {R"(C:\app)", R"(\db\x.db)", R"(C:\db\x.db)"},
      {R"(C:\app)", "", R"(C:\app\)"},
      {R"(C:\app)", "data/chunks.db", R"(C:\app\data/chunks.db)"},
      {R"(C:\app)", R"(.\m\..\x)", R"(C:\app\.\m\..\x)"},
      {R"(C:\app\)", "x", R"(C:\app\x)"},
      {"C:/app/", "x", "C:/app/x"},
      {"C:", "x", "C:x"},
      {"", "x", "x"},
      {R"(\\server\share\dir)", R"(\x)", R"(\\server\share\x)"},
      {R"(\\server\share)", "x", R"(\\server\share\x)"},
      {"app", R"(\x)", R"(\x)"},
      {"C:\\\xFF", "x", "C:\\\xEF\xBF\xBD\\x"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(resolve_config_path_windows(c.base, c.value), c.joined) << c.base << " + " << c.value;
  }
}

}  // namespace
}  // namespace vell
