/*
 * Walks a directory tree with an explicit stack instead of recursion. The stack holds one Frame
 * for each directory from the root down to the current one, and the loop takes the next name from
 * the top frame. Files go to the visitor, directories become new frames. At the handle limit a
 * frame's unread names move to memory, and next_name reads from either source.
 */
#include "app/dir_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace vell {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The handle is owned, so that a visitor that throws does not leak it.
struct Frame {
  std::filesystem::path path;
  std::unique_ptr<DIR, CloseDir> dir;  // open handle, or null once buffered
  std::deque<std::string> buffered;    // remaining names after the handle was closed
  // Device and inode identify the directory whatever path led to it.
  dev_t dev = 0;
  ino_t ino = 0;
};

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

void buffer_rest(Frame& frame) {
  while (dirent* entry = readdir(frame.dir.get())) {
    if (!is_dot_entry(entry->d_name)) frame.buffered.emplace_back(entry->d_name);
  }
  frame.dir.reset();
}

bool next_name(Frame& frame, std::string& name) {
  if (frame.dir != nullptr) {
    while (dirent* entry = readdir(frame.dir.get())) {
      if (is_dot_entry(entry->d_name)) continue;
      name = entry->d_name;
      return true;
    }
    return false;
  }
  if (frame.buffered.empty()) return false;
  name = std::move(frame.buffered.front());
  frame.buffered.pop_front();
  return true;
}

}  // namespace

void walk_files(const std::filesystem::path& root,
                const std::function<void(const std::filesystem::path&)>& visit,
                std::size_t max_open_dirs) {
  // With a limit of 0 the equality test in `enter` would match only before the first open, and
  // handles would then be unlimited.
  if (max_open_dirs == 0) max_open_dirs = 1;
  std::vector<Frame> stack;
  std::size_t open_count = 0;

  auto enter = [&](const std::filesystem::path& path, const struct stat& st) {
    if (open_count == max_open_dirs) {
      // The search runs from the root downwards: with a limit of 2 and root/a open, entering
      // root/a/b buffers root.
      for (Frame& f : stack) {
        if (f.dir != nullptr) {
          buffer_rest(f);
          --open_count;
          break;
        }
      }
    }
    std::unique_ptr<DIR, CloseDir> dir(opendir(path.c_str()));
    if (dir == nullptr) return;
    ++open_count;
    stack.push_back(Frame{path, std::move(dir), {}, st.st_dev, st.st_ino});
  };

  struct stat st {};
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  enter(root, st);

  std::string name;
  while (!stack.empty()) {
    // Valid only until `enter` pushes a frame, which may move the vector's elements.
    Frame& top = stack.back();
    if (!next_name(top, name)) {
      // A buffered frame was already counted out when its handle closed.
      if (top.dir != nullptr) --open_count;
      stack.pop_back();
      continue;
    }
    std::filesystem::path child = top.path / name;
    if (stat(child.c_str(), &st) != 0) continue;  // broken link, loop, no access, gone
    if (S_ISDIR(st.st_mode)) {
      bool ancestor = false;
      for (const Frame& f : stack)
        ancestor = ancestor || (f.dev == st.st_dev && f.ino == st.st_ino);
      if (!ancestor) enter(child, st);
    } else if (S_ISREG(st.st_mode)) {
      visit(child);
    }
  }
}

}  // namespace vell
