/*
 * Checks the three steps that turn a video into one chunk: parse_srt reads the subtitles,
 * probe_video_metadata runs ffprobe, and ingest_video joins both under the file's path. Many tests
 * put a shell script named ffprobe in a folder and point PATH at it, which makes output, exit code
 * and timing predictable; others need the real program. PATH and the working directory belong to
 * the whole process, so small scope objects restore them when a block ends.
 */
#include "core/ingestor/video.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "core/ingestor/ingestor.h"
#include "tests/ingest_files/files.h"
#include "tests/support/reader_chunks.h"

namespace vell {
namespace {

using testing::checked_contents;
using testing::ingest_data;
using testing::PlaceholderId;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// ------------------------------------------------------------------ parse_srt

TEST(ParseSrt, CuesBecomeLines) {
  // Outside a cue, a number line or an empty line opens one and other lines are skipped. The line
  // after the opening is dropped as timing without a check, and text runs to the next empty line.
  // Each text line gets a space after it and each cue a line break; the end of the result is
  // trimmed. In the byte-order mark case the first cue is skipped, the empty line opens a cue, 2
  // is dropped as timing, and T2 B remains.
  const std::pair<std::string, std::string> cases[] = {
      {"1\n00:00:00,000 --> 00:00:01,000\nHello\nWorld\n\n2\n00:00:01,000 --> 00:00:02,000\nBye\n",
       "Hello World \nBye"},
      {"1\r\nT\r\nHello\r\nWorld\r\n\r\n2\r\nT\r\nBye\r\n", "Hello World \nBye"},
      // A second empty line opens a cue, so the next number line is taken as timing.
      {"1\nT1\nA\n\n\n2\nT2\nB\n", "A \nT2 B"},
      // A byte-order mark makes the first number line not numeric.
      {"\xEF\xBB\xBF"
       "1\nT1\nA\n\n2\nT2\nB\n",
       "T2 B"},
      {"", ""},
      {"\n", ""},
      {"²\nT\nX\n", "X"},
      {"١٢\nT\nX", "X"},
      {" 3 \nT\nX\n", "X"},
      {"garbage\nmore\n1\nT\nX", "X"},
      {"1\nT\nA\n  B\n", "A   B"},
      {"1\nT\nX\r", "X"},
      {"1\nT\n\n2\nT\nY\n", "Y"},
      {"12", ""},
      {"1\nT", ""},
  };
  for (const auto& [srt, expected] : cases) EXPECT_EQ(parse_srt(srt), expected) << srt;
}

// ------------------------------------------------------------------ ffprobe runs

// Points PATH at a folder of its own for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::filesystem::path& dir) {
    // The value is copied because the pointer from getenv may not survive the setenv call.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A stand-in ffprobe: a shell script in its own folder.
std::filesystem::path fake_ffprobe(const TempDir& dir, const std::string& body) {
  const auto bin = dir / "bin";
  // An existing folder is no error here, so one test can call this repeatedly and replace the
  // script.
  std::filesystem::create_directories(bin);
  // The script sets its own PATH because ScopedPath leaves just this folder, where head, tr and
  // sleep would not be found.
  write_bytes(bin / "ffprobe", "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n");
  ::chmod((bin / "ffprobe").c_str(), 0755);
  return bin;
}

TEST(ProbeVideo, PassesTheArgumentsAndDrainsBothPipes) {
  TempDir dir;
  const auto video = dir / "a clip.mp4";
  write_bytes(video, "x");
  const auto args = dir / "args.txt";
  // The script records its arguments one per line, then writes a million bytes to stderr before a
  // million to stdout. That is more than a pipe usually holds, so a parent that read stdout to its
  // end first would leave the child stuck on stderr.
  ScopedPath path(
      fake_ffprobe(dir, "printf '%s\\n' \"$@\" > '" + args.string() +
                            "'\nhead -c 1000000 /dev/zero | tr '\\0' e >&2\n"
                            "head -c 1000000 /dev/zero | tr '\\0' o\nprintf '\\377end'"));
  auto out = probe_video_metadata(video);
  ASSERT_TRUE(out) << out.error();
  // The last 6 bytes are U+FFFD, 3 bytes in UTF-8 for the invalid byte FF, plus the word end.
  // Nothing from stderr is included.
  EXPECT_EQ(out->size(), std::string("FFprobe output:\n").size() + 1000000 + 6);
  EXPECT_TRUE(out->starts_with("FFprobe output:\nooo"));
  EXPECT_TRUE(out->ends_with("o\uFFFDend"));
  EXPECT_EQ(read_bytes(args), "-v\nquiet\n-print_format\njson\n-show_format\n-show_streams\n" +
                                  video.string() + "\n");
}

TEST(ProbeVideo, FailuresAndTimeouts) {
  TempDir dir;
  const auto video = dir / "v.mp4";
  write_bytes(video, "x");
  {
    ScopedPath empty(dir.path());  // no ffprobe here
    auto r = probe_video_metadata(video);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ffprobe not found in PATH");
  }
  {
    // A non-zero exit code counts as failure even though the script printed valid JSON.
    ScopedPath path(fake_ffprobe(dir, "echo '{}'\nexit 1"));
    auto r = probe_video_metadata(video);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ffprobe command failed");
  }
  {
    // The child and the sleep it started both hold the pipes; both are killed.
    ScopedPath path(fake_ffprobe(dir, "echo started\nsleep 60\necho never"));
    const auto start = std::chrono::steady_clock::now();
    auto r = probe_video_metadata(video, std::chrono::milliseconds(300));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ffprobe timed out");
    // The bound leaves room for slow machines but is below the 60 seconds of the sleep, so waiting
    // for that to finish would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  {
    // The script closes both outputs at once, so the reader sees their end long before the process
    // exits. The time limit must cover the wait for the exit too.
    ScopedPath path(fake_ffprobe(dir, "exec 1>&- 2>&-\nsleep 60"));
    auto r = probe_video_metadata(video, std::chrono::milliseconds(300));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ffprobe timed out");
  }
}

// A relative name that ffprobe would read as an option or a URL still names the file.
TEST(ProbeVideo, NamesThatLookLikeOptionsOrUrlsStayFileNames) {
  TempDir dir;
  // Declared after dir, so it is destroyed first and the process leaves the folder before dir goes
  // away.
  ScopedCwd cwd(dir.path());
  for (const char* name : {"-report.mp4", "pipe:1.mp4", "concat:a.mp4", "-", "file.name.mp4"}) {
    std::filesystem::copy_file(ingest_data("video/clip.mp4"), dir / name);
    auto r = probe_video_metadata(name);
    ASSERT_TRUE(r) << name << ": " << r.error();
    const auto json = nlohmann::json::parse(r->substr(std::string("FFprobe output:\n").size()));
    const std::string shown = json["format"]["filename"];
    EXPECT_TRUE(shown == name || shown == std::string("./") + name) << shown;
  }
  // Taken as an option, -report would make ffprobe write a log with this name prefix into the
  // working directory.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("ffprobe-"))
        << "ffprobe wrote " << entry.path();
  }
}

// ------------------------------------------------------------------ ingest_video

std::string content_of(const std::filesystem::path& video) {
  auto chunks = ingest_video(video);
  // ASSERT_ cannot be used in a function that returns a value, so a failure is recorded here and a
  // marker text is returned that matches no expected content.
  EXPECT_TRUE(chunks) << chunks.error();
  if (!chunks || chunks->size() != 1) return "<no chunk>";
  return chunks->front().content;
}

TEST(IngestVideo, ProbedVideoWithSubtitlesBesideIt) {
  TempDir dir;
  // If the name passed through a shell, the touch commands in it would run and leave the files
  // looked for at the end.
  const std::string stem = "my clip; $(touch pwned) `touch pwned2` 'q' & \"x\"";
  const auto video = dir / (stem + ".mp4");
  std::filesystem::copy_file(ingest_data("video/clip.mp4"), video);
  std::filesystem::copy_file(ingest_data("video/clip.srt"), dir / (stem + ".srt"));

  // A size of 5 would cut this text into many windows; the single chunk shows that video content
  // is not split.
  auto chunks = ingest_file(video, "mp4", 5, 1);
  ASSERT_TRUE(chunks) << chunks.error();
  ASSERT_EQ(chunks->size(), 1u);
  const Chunk& c = chunks->front();
  checked_contents(*chunks, "video", video.string(), PlaceholderId::Position);

  const std::string head = "Video file: " + video.string() + "\n\nFFprobe output:\n";
  const std::string tail =
      "\n\n## Subtitles\nHello there. Second line of the first cue. \nこんにちは";
  ASSERT_TRUE(c.content.starts_with(head)) << c.content.substr(0, 200);
  ASSERT_TRUE(c.content.ends_with(tail)) << c.content;
  const auto json = nlohmann::json::parse(
      c.content.substr(head.size(), c.content.size() - head.size() - tail.size()));
  EXPECT_EQ(json["format"]["filename"], video.string());
  EXPECT_EQ(json["streams"][0]["codec_name"], "mpeg4");

  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned2"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(IngestVideo, SubtitleFileIsOptional) {
  TempDir dir;
  // A failing probe gives a fixed text for the metadata, so the cases below differ in their
  // subtitles alone.
  const auto bin = fake_ffprobe(dir, "exit 1");
  ScopedPath path(bin);
  auto make = [&](const std::string& name) {
    write_bytes(dir / name, "not really a video");
    return dir / name;
  };
  const std::string none = "\n\n(FFprobe metadata not available)";

  auto v = make("movie.mp4");
  write_bytes(dir / "movie.en.srt", "1\nT\nnot this one\n");
  EXPECT_EQ(content_of(v), "Video file: " + v.string() + none);

  v = make("sjis.mkv");
  // These bytes are not valid UTF-8, so the whole subtitle section is left out, heading included.
  write_bytes(dir / "sjis.srt", "1\nT\n\x82\xb1\x82\xf1\x82\xc9\x82\xbf\x82\xcd\n");
  EXPECT_EQ(content_of(v), "Video file: " + v.string() + none);

  v = make("empty.mov");
  write_bytes(dir / "empty.srt", "");
  EXPECT_EQ(content_of(v), "Video file: " + v.string() + none + "\n\n## Subtitles");

  v = make("bom.avi");
  write_bytes(dir / "bom.srt",
              "\xEF\xBB\xBF"
              "1\nT1\nA\n\n2\nT2\nB\n");
  EXPECT_EQ(content_of(v), "Video file: " + v.string() + none + "\n\n## Subtitles\nT2 B");

  v = make("noext");
  write_bytes(dir / "noext.srt", "1\nT\nfound\n");
  EXPECT_EQ(content_of(v), "Video file: " + v.string() + none + "\n\n## Subtitles\nfound");

  // A leading dot does not start an extension in std::filesystem, so the stem is the full name and
  // .srt is added to it.
  v = make(".hidden");
  write_bytes(dir / ".hidden.srt", "1\nT\nhidden\n");
  EXPECT_EQ(content_of(v), "Video file: " + v.string() + none + "\n\n## Subtitles\nhidden");

  v = make("dir_srt.mp4");
  // A folder with the right name counts as no subtitle file.
  std::filesystem::create_directory(dir / "dir_srt.srt");
  EXPECT_EQ(content_of(v), "Video file: " + v.string() + none);
}

TEST(IngestVideo, MissingFfprobeAndMissingVideo) {
  TempDir dir;
  const auto video = dir / "v.mp4";
  write_bytes(video, "x");
  {
    // A missing ffprobe does not fail the video; the chunk gets the same text as after a failed
    // probe. A missing video, below, is an error.
    ScopedPath empty(dir.path());
    EXPECT_EQ(content_of(video),
              "Video file: " + video.string() + "\n\n(FFprobe metadata not available)");
  }
  auto missing = ingest_video(dir / "gone.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Video file not found: " + (dir / "gone.mp4").string());
}

}  // namespace
}  // namespace vell
