// Sentinel-terminated integer lists: the library-internal view.
#pragma once

#include <cstdint>

#include "tarvik.h"

namespace tarvik::lists {

// The sentinel if it exists, else null; never creates it.
list_node *current_sentinel() noexcept;

// The sentinel, created on first use; null only if the heap refused it.
list_node *sentinel() noexcept;

list_node *prepend(list_node *list, std::int32_t key) noexcept;
void release(list_node *list) noexcept;
bool contains(const list_node *list, std::int32_t key) noexcept;
std::int32_t count_common(const list_node *a, const list_node *b) noexcept;

}  // namespace tarvik::lists
