// What happens before the list sentinel exists and how it comes to exist.
// The sentinel lives as long as the process, so each case runs in a child
// process of its own; nothing in this file's parent process creates it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lists/lists.h"
#include "support/counting_heap.h"
#include "support/fresh_process.h"
#include "tarvik.h"

namespace {

using tarvik::lists::current_sentinel;
using tarvik::testing::allocations;
using tarvik::testing::live_blocks;
using tarvik::testing::refuse_next_allocation;

template <class Body>
void in_fresh_process(Body body) {
  // A failed ASSERT returns from this helper, so the body is not run at all once the parent has a
  // sentinel.
  ASSERT_EQ(current_sentinel(), nullptr) << "the parent process must never create the sentinel";
  // The qualified name is needed: unqualified, the call would find this wrapper again and recurse.
  tarvik::testing::in_fresh_process(body);
}

TEST(Sentinel, FirstInitListAllocatesItOnce) {
  in_fresh_process([] {
    const auto before = allocations();
    list_node *first = init_list();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(allocations(), before + 1);
    EXPECT_EQ(first->key, 0);
    EXPECT_EQ(first->next, first);
    EXPECT_EQ(init_list(), first);
    // The count is still one above the baseline, so the second init_list() reused the node without
    // allocating.
    EXPECT_EQ(allocations(), before + 1);
  });
}

TEST(Sentinel, RefusedSentinelStaysAbsentAndIsRetried) {
  in_fresh_process([] {
    {
      refuse_next_allocation refuse;
      EXPECT_EQ(init_list(), nullptr);
    }
    // The check goes through current_sentinel() because init_list() would try again and create the
    // sentinel it is looking for.
    EXPECT_EQ(current_sentinel(), nullptr);
    list_node *later = init_list();
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(later->next, later);
  });
}

TEST(Sentinel, NullTerminatedChainsWorkBeforeItExists) {
  in_fresh_process([] {
    EXPECT_EQ(find_list(nullptr, 0), 0);
    EXPECT_EQ(n_common(nullptr, nullptr), 0);
    free_list(nullptr);
    const auto live = live_blocks();
    // The chains start from nullptr, since starting from init_list() would create the sentinel.
    // Here a walks as 3, 0, 3 and b as -2, 3, so both 3s of a are found in b, giving 2, while only
    // one node of b is found in a.
    list_node *a = head_insert(head_insert(head_insert(nullptr, 3), 0), 3);
    list_node *b = head_insert(head_insert(nullptr, 3), -2);
    EXPECT_EQ(find_list(a, 0), 1);
    EXPECT_EQ(find_list(a, -2), 0);
    EXPECT_EQ(find_list(b, -2), 1);
    EXPECT_EQ(n_common(a, b), 2);
    EXPECT_EQ(n_common(b, a), 1);
    EXPECT_EQ(n_common(a, nullptr), 0);
    free_list(a);
    free_list(b);
    EXPECT_EQ(live_blocks(), live);
    EXPECT_EQ(current_sentinel(), nullptr);
  });
}

TEST(Sentinel, SimilarityOfNoVerticesCreatesNothing) {
  in_fresh_process([] {
    double m[4] = {1, 2, 3, 4};
    for (int32_t n : {0, -1, INT32_MIN}) {
      chua_like_norm(m, &n);
      EXPECT_EQ(current_sentinel(), nullptr) << n;
    }
    const double untouched[4] = {1, 2, 3, 4};
    // One comparison after the loop covers all three orders, as they share the same matrix.
    EXPECT_EQ(std::memcmp(m, untouched, sizeof m), 0);
  });
}

TEST(Sentinel, SimilarityCreatesItAsInitListWould) {
  in_fresh_process([] {
    double m[1] = {5.0};
    const int32_t n = 1;
    const auto live = live_blocks();
    chua_like_norm(m, &n);
    list_node *made = current_sentinel();
    ASSERT_NE(made, nullptr);
    // The baseline was read while no sentinel existed, so the extra block is the sentinel, and the
    // call's own scratch must be gone.
    EXPECT_EQ(live_blocks(), live + 1) << "only the sentinel may outlive the call";
    EXPECT_EQ(made->key, 0);
    EXPECT_EQ(made->next, made);
    const auto before = allocations();
    EXPECT_EQ(init_list(), made);
    EXPECT_EQ(allocations(), before);
    chua_like_norm(m, &n);
    EXPECT_EQ(current_sentinel(), made);
  });
}

TEST(Sentinel, SimilarityWithoutMemoryForItLeavesTheMatrix) {
  in_fresh_process([] {
    // The matrix is allocated before the refusal is armed, so the refused allocation falls inside
    // the call. Its edge both ways matters too: a completed run would write 0.6400000000000001 off
    // the diagonal, so unchanged bytes show that nothing was written.
    std::vector<double> m = {0.0, 1.0, 1.0, 0.0};
    const auto input = m;
    const int32_t n = 2;
    {
      refuse_next_allocation refuse;
      chua_like_norm(m.data(), &n);
    }
    EXPECT_EQ(current_sentinel(), nullptr);
    EXPECT_EQ(std::memcmp(m.data(), input.data(), 4 * sizeof(double)), 0);
  });
}

}  // namespace
