// The list operations once the sentinel exists. (Behaviour before it exists
// needs a fresh process: see sentinel_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <vector>

#include "support/counting_heap.h"
#include "tarvik.h"

namespace {

using tarvik::testing::live_blocks;

// Builds a list by prepending the keys in the given order.
list_node *build(std::initializer_list<int32_t> keys) {
  list_node *list = init_list();
  // Each call returns the new head, so the list walks in reverse: build({1, 2}) walks as 2, 1.
  // With no keys the result is the sentinel itself, which is the empty list.
  for (int32_t k : keys) list = head_insert(list, k);
  return list;
}

list_node *build(const std::vector<int32_t> &keys) {
  list_node *list = init_list();
  for (int32_t k : keys) list = head_insert(list, k);
  return list;
}

// The walk stops at the sentinel, not at null, so it suits only lists built on init_list(); the
// null-ended chains of sentinel_test.cpp would run off their end here.
std::vector<int32_t> walk(const list_node *list) {
  std::vector<int32_t> keys;
  for (; list != init_list(); list = list->next) keys.push_back(list->key);
  return keys;
}

// The counting rule written out: for each node of a, does b hold its key.
int32_t nested_count(const std::vector<int32_t> &a, const std::vector<int32_t> &b) {
  int32_t count = 0;
  // The comparison adds 0 or 1 per element of a, so repeats in a count again while repeats in b do
  // not: {5, 5} against {5} gives 2, the other way round 1.
  for (int32_t x : a) count += std::find(b.begin(), b.end(), x) != b.end();
  return count;
}

TEST(Lists, SentinelIsTheEmptyListAndIsNeverReleased) {
  list_node *empty = init_list();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty, init_list());
  EXPECT_EQ(empty->key, 0);
  EXPECT_EQ(empty->next, empty);
  // Taken once the sentinel exists, so that the final comparison balances only the node of the
  // list built below.
  const auto live = live_blocks();
  // Key 0 is the telling case: the sentinel itself stores 0, so a search that looked at its key
  // before stopping would report a match.
  for (int32_t key : {0, 1, -1, INT32_MIN, INT32_MAX}) EXPECT_EQ(find_list(empty, key), 0) << key;
  list_node *one = build({4});
  EXPECT_EQ(n_common(empty, empty), 0);
  EXPECT_EQ(n_common(empty, one), 0);
  EXPECT_EQ(n_common(one, empty), 0);
  free_list(empty);
  EXPECT_EQ(init_list(), empty);
  EXPECT_EQ(empty->next, empty);
  free_list(one);
  EXPECT_EQ(live_blocks(), live);
}

TEST(Lists, PrependingGivesMostRecentFirst) {
  list_node *empty = init_list();
  list_node *one = head_insert(empty, 3);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->key, 3);
  EXPECT_EQ(one->next, empty);
  list_node *three = head_insert(head_insert(one, 1), 2);
  EXPECT_EQ(walk(three), (std::vector<int32_t>{2, 1, 3}));
  // Freeing from the newest head also releases the node that one points to, so one must not be
  // freed separately.
  free_list(three);
}

TEST(Lists, FindTreatsZeroAndNegativeKeysLikeAnyOther) {
  list_node *list = build({0, -7, INT32_MIN, INT32_MAX, 12});
  for (int32_t key : {0, -7, INT32_MIN, INT32_MAX, 12}) EXPECT_EQ(find_list(list, key), 1) << key;
  // These are near misses: 7 differs from a stored key only in sign, and the others lie one away
  // from a stored key.
  for (int32_t key : {1, -1, 7, INT32_MIN + 1}) EXPECT_EQ(find_list(list, key), 0) << key;
  free_list(list);
}

TEST(Lists, FreeReleasesEveryNodeButTheSentinel) {
  // The sentinel has to exist before the baseline is read. If this test ran first in the process,
  // build would create it and the count would rise by 5 instead of 4.
  init_list();
  const auto live = live_blocks();
  list_node *list = build({5, 6, 7, 8});
  EXPECT_EQ(live_blocks(), live + 4);
  free_list(list);
  EXPECT_EQ(live_blocks(), live);
}

TEST(Lists, CommonCountsDuplicatesOfTheFirstListOnly) {
  struct row {
    std::vector<int32_t> a, b;
    int32_t expected;
  };
  const row table[] = {
      {{5, 5}, {5}, 2},
      {{5}, {5, 5}, 1},
      {{1, 2, 3}, {4, 5}, 0},
      {{0}, {0}, 1},
      {{-3, 0, 3}, {3, -3}, 2},
      {{1, 1, 2, 2}, {2, 2, 1}, 4},
      {{9, 1, 5}, {5, 9}, 2},
  };
  for (const auto &r : table) {
    list_node *a = build(r.a);
    list_node *b = build(r.b);
    EXPECT_EQ(n_common(a, b), r.expected);
    // Passing the same list twice makes each node find at least itself, so the count is the full
    // length, duplicates included.
    EXPECT_EQ(n_common(a, a), static_cast<int32_t>(r.a.size()));
    free_list(a);
    free_list(b);
  }
}

// Sorted lists take a merge walk; unsorted or oppositely sorted ones the
// nested walk. Every combination must give the nested walk's count.
TEST(Lists, CommonAgreesWithTheNestedWalkInEveryKeyOrder) {
  // The fixed seed makes a failing round repeatable. Up to 30 keys from only 41 values make
  // repeats and shared keys common, and length 0 brings in empty lists.
  std::mt19937 rng(20261220);
  std::uniform_int_distribution<int32_t> key(-20, 20);
  std::uniform_int_distribution<int> length(0, 30);
  // 0 leaves the keys unsorted, 1 sorts them ascending, 2 descending (an ascending sort through
  // reverse iterators), and 3 repeats a single drawn key.
  const auto ordered = [&](int how) {
    std::vector<int32_t> keys(static_cast<std::size_t>(length(rng)));
    for (auto &k : keys) k = key(rng);
    if (how == 1) std::sort(keys.begin(), keys.end());
    if (how == 2) std::sort(keys.rbegin(), keys.rend());
    if (how == 3) std::fill(keys.begin(), keys.end(), key(rng));
    return keys;
  };
  for (int round = 0; round < 400; ++round) {
    const auto a = ordered(round % 4);
    // The two remainders step through all 16 pairs of orders every 16 rounds, 25 times in 400.
    // Round 6, for example, pairs a descending a with an ascending b.
    const auto b = ordered((round / 4) % 4);
    list_node *la = build(a);
    list_node *lb = build(b);
    // The walk order is the reverse of insertion; the count does not care.
    EXPECT_EQ(n_common(la, lb), nested_count(a, b)) << "round " << round;
    free_list(la);
    free_list(lb);
  }
}

TEST(Lists, RefusedNodeLeavesTheListAsItWas) {
  list_node *list = build({1, 2});
  const auto live = live_blocks();
  {
    tarvik::testing::refuse_next_allocation refuse;
    // The result is not assigned to list: on refusal it is null, and the old head is still needed
    // for the checks and the release.
    EXPECT_EQ(head_insert(list, 3), nullptr);
  }
  EXPECT_EQ(live_blocks(), live);
  EXPECT_EQ(walk(list), (std::vector<int32_t>{2, 1}));
  free_list(list);
}

}  // namespace
