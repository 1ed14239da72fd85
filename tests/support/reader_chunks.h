// The chunk fields that every reader fills by the same rules, checked in one place.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk.h"

namespace vell::testing {

// What a reader puts in `id` before the store assigns the real one.
enum class PlaceholderId { Zero, Position };

// Checks source type, path, no page, chunk_index counting from 0, the
// placeholder id and a time in seconds; returns the contents in order, for the
// caller to compare with the texts it expects.
inline std::vector<std::string> checked_contents(const std::vector<Chunk>& chunks,
                                                 std::string_view source_type,
                                                 const std::string& file_path, PlaceholderId ids) {
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    const auto position = static_cast<std::int64_t>(i);
    EXPECT_EQ(c.source_type, source_type) << i;
    EXPECT_EQ(c.file_path, file_path) << i;
    EXPECT_FALSE(c.page.has_value()) << i;
    EXPECT_EQ(c.chunk_index, position) << i;
    EXPECT_EQ(c.id, ids == PlaceholderId::Zero ? 0 : position) << i;
    EXPECT_TRUE(!c.ingested_at.empty() &&
                c.ingested_at.find_first_not_of("0123456789") == std::string::npos)
        << i << ": " << c.ingested_at;
    contents.push_back(c.content);
  }
  return contents;
}

}  // namespace vell::testing
