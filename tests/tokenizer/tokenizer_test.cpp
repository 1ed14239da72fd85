#include "core/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

TEST(Tokenizer, Placeholder) {}
