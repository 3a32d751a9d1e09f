#include "lists.h"

#include <cstdint>

#include "heap.h"

namespace tarvik::lists {
namespace {

// Null until the first call that needs it; never released or replaced.
list_node *g_sentinel = nullptr;

// A walk ends at the sentinel, or at null while there is none (and, to be
// safe, at null on a list that was never terminated by it).
inline bool at_end(const list_node *node, const list_node *end) noexcept {
  return node == nullptr || node == end;
}

enum class direction { none, non_increasing, non_decreasing, both };

direction key_order(const list_node *list, const list_node *end) noexcept {
  bool up = true;
  bool down = true;
  if (!at_end(list, end)) {
    for (const list_node *next = list->next; !at_end(next, end) && (up || down);
         list = next, next = next->next) {
      up = up && list->key <= next->key;
      down = down && list->key >= next->key;
    }
  }
  if (up && down) return direction::both;
  if (down) return direction::non_increasing;
  if (up) return direction::non_decreasing;
  return direction::none;
}

// Counts nodes of `a` whose key occurs in `b` when both lists run in the
// same direction: `b` is advanced only past keys that cannot match any later
// key of `a`, so duplicates in `a` each count and duplicates in `b` add
// nothing, exactly as in the nested walk.
template <bool Descending>
std::int64_t merge_count(const list_node *a, const list_node *b, const list_node *end) noexcept {
  std::int64_t count = 0;
  for (; !at_end(a, end); a = a->next) {
    const std::int32_t key = a->key;
    while (!at_end(b, end) && (Descending ? b->key > key : b->key < key)) b = b->next;
    if (at_end(b, end)) break;
    if (b->key == key) ++count;
  }
  return count;
}

std::int64_t nested_count(const list_node *a, const list_node *b, const list_node *end) noexcept {
  std::int64_t count = 0;
  for (; !at_end(a, end); a = a->next) {
    for (const list_node *x = b; !at_end(x, end); x = x->next) {
      if (x->key == a->key) {
        ++count;
        break;
      }
    }
  }
  return count;
}

}  // namespace

list_node *current_sentinel() noexcept { return g_sentinel; }

list_node *sentinel() noexcept {
  if (g_sentinel == nullptr) {
    auto *node = static_cast<list_node *>(heap::allocate(sizeof(list_node)));
    if (node == nullptr) return nullptr;
    node->key = 0;
    node->next = node;
    g_sentinel = node;
  }
  return g_sentinel;
}

list_node *prepend(list_node *list, std::int32_t key) noexcept {
  auto *node = static_cast<list_node *>(heap::allocate(sizeof(list_node)));
  if (node == nullptr) return nullptr;
  node->key = key;
  node->next = list;
  return node;
}

void release(list_node *list) noexcept {
  const list_node *end = g_sentinel;
  while (!at_end(list, end)) {
    list_node *next = list->next;
    heap::release(list);
    list = next;
  }
}

bool contains(const list_node *list, std::int32_t key) noexcept {
  const list_node *end = g_sentinel;
  for (; !at_end(list, end); list = list->next) {
    if (list->key == key) return true;
  }
  return false;
}

std::int32_t count_common(const list_node *a, const list_node *b) noexcept {
  const list_node *end = g_sentinel;
  const direction da = key_order(a, end);
  const direction db = key_order(b, end);
  const auto descending = [](direction d) {
    return d == direction::non_increasing || d == direction::both;
  };
  const auto ascending = [](direction d) {
    return d == direction::non_decreasing || d == direction::both;
  };
  std::int64_t count;
  if (descending(da) && descending(db)) {
    count = merge_count<true>(a, b, end);
  } else if (ascending(da) && ascending(db)) {
    count = merge_count<false>(a, b, end);
  } else {
    count = nested_count(a, b, end);
  }
  return count > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(count);
}

}  // namespace tarvik::lists
