/*
 * Hands a file to GIO's trash call and turns a GError into the error text, releasing both GLib
 * objects on either outcome.
 */
#include "app/trash.h"

#include <gio/gio.h>

namespace vell {

Status move_to_trash(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  const bool moved = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (moved) return {};
  std::string reason = error ? error->message : "unknown error";
  g_clear_error(&error);
  return fail(std::move(reason));
}

}  // namespace vell
