// Building a handle: builders read their input part by part (distinct
// parts on distinct threads, if the host likes), and finishing builds what
// the way of counting needs, as the planner (plan.h) chooses it for the
// degrees, as for the one-call similarity.
#include <algorithm>
#include <atomic>
#include <new>

#include "graph.h"
#include "heap.h"
#include "plan.h"
#include "isa_choice.h"
#include "large_pages.h"
#include "kernels/dense_similarity.h"
#include "kernels/dispatch.h"
#include "kernels/sparse_similarity.h"

namespace tarvik::graph {
namespace {

using kernels::neighbour_sets;

template <class T>
T *make() noexcept {
  void *block = heap::allocate(sizeof(T));
  return block == nullptr ? nullptr : new (block) T();
}

constexpr std::int32_t unread = -1;

tarvik_status start(tarvik_graph_builder &b, std::size_t n, std::size_t parts) noexcept {
  b.n = n;
  b.parts = parts;
  b.isa = &graph_isa();
  b.sets.n = n;
  b.sets.rows = (n + kernels::tile_rows - 1) / kernels::tile_rows * kernels::tile_rows;
  if (!b.bounds.reset(parts + 1) || !b.status.reset(parts) || !b.linked.reset(parts, true) ||
      !b.sets.degree.reset(b.sets.rows, true)) {
    return TARVIK_OUT_OF_MEMORY;
  }
  for (std::size_t i = 0; i < parts; ++i) b.status[i] = unread;
  return TARVIK_OK;
}

// The row p's neighbours from CSR, into `out` (room for the row's entries
// and p): sorted, each once. Returns the count, or -1 for an index out of
// range.
std::int64_t read_csr_row(const tarvik_graph_builder &b, std::size_t p, std::int32_t *out) noexcept {
  const auto n = static_cast<std::int64_t>(b.n);
  std::size_t count = 0;
  for (std::int64_t e = b.indptr[p]; e < b.indptr[p + 1]; ++e) {
    const std::int32_t q = b.indices[e];
    if (q < 0 || q >= n) return -1;
    // An ordered comparison, as the dense reading makes: NaN is no neighbour.
    if (b.values == nullptr || b.values[e] > 0.0) out[count++] = q;
  }
  // Rows are mostly stored in column order: p is then put in its place, as
  // one step of an insertion sort, instead of sorting the row.
  const auto self = static_cast<std::int32_t>(p);
  if (std::is_sorted(out, out + count)) {
    std::size_t at = count;
    for (; at > 0 && out[at - 1] > self; --at) out[at] = out[at - 1];
    out[at] = self;
    ++count;
  } else {
    out[count++] = self;
    std::sort(out, out + count);
  }
  return std::unique(out, out + count) - out;
}

// A row's counting work: the in-degrees of its members summed.
std::int64_t work_of(const std::int32_t *row, const std::int32_t *end, const std::int32_t *in_degree) noexcept {
  std::int64_t w = 0;
  for (; row != end; ++row) w += in_degree[*row];
  return w;
}

// The rows' counting work, from the lists form and in-degrees.
void row_work(const neighbour_sets &sets, const std::int32_t *in_degree, std::int64_t *prefix) noexcept {
  prefix[0] = 0;
  for (std::size_t p = 0; p < sets.n; ++p) prefix[p + 1] = prefix[p] + work_of(sets.begin(p), sets.end(p), in_degree);
}

// Row p as read from CSR, before the lists are made compact.
const std::int32_t *raw_row(const tarvik_graph_builder &b, std::size_t p) noexcept {
  return b.sets.members.data() + static_cast<std::size_t>(b.indptr[p]) + p;
}

// Whether the rows as read are the compact lists already (every part read
// kept each stored entry and added the diagonal), so that linking need not
// copy them.
bool rows_compact(const tarvik_graph_builder &b) noexcept {
  if (!b.part_compact.ok()) return false;
  for (std::size_t i = 0; i < b.parts; ++i) {
    if (b.part_compact[i] == 0) return false;
  }
  return true;
}

// Whether the linked parts filled the degrees in 16 bits and every one fit.
bool parts_narrowed(const tarvik_graph_builder &b) noexcept {
  if (!b.narrow_degree.ok()) return false;
  for (std::size_t i = 0; i < b.parts; ++i) {
    if (b.part_narrow[i] == 0) return false;
  }
  return true;
}

}  // namespace

bool matrix_fits(std::size_t n) noexcept { return n == 0 || n <= SIZE_MAX / sizeof(double) / n; }

tarvik_status make_dense_builder(const double *m, std::size_t n, std::size_t parts,
                                 tarvik_graph_builder *&out) noexcept {
  tarvik_graph_builder *b = make<tarvik_graph_builder>();
  if (b == nullptr) return TARVIK_OUT_OF_MEMORY;
  b->from = tarvik_graph_builder::source::dense;
  b->m = m;
  tarvik_status s = start(*b, n, parts);
  // Each part clears its own rows as it reads them, on its own thread.
  if (s == TARVIK_OK && n > 0 && !kernels::allocate_uncleared_bit_rows(b->sets)) s = TARVIK_OUT_OF_MEMORY;
  if (s == TARVIK_OK && (!b->slab_filled.reset(parts, true) || !b->lists_filled.reset(parts, true) ||
                         (n > 0 && !b->plain_rows.reset(n)))) {
    s = TARVIK_OUT_OF_MEMORY;
  }
  if (s != TARVIK_OK) {
    tarvik_graph_builder_free(b);
    return s;
  }
  // Room for the parts to fill a slab when linked; without it (refused),
  // finishing builds one as it can.
  if (parts > 1 && n > 0) b->slab.allocate(b->sets);
  // And for their lists, as the planner sizes it.
  if (parts > 1 && n > 0) b->dense_lists.reset(plan::dense_list_room(n, *b->isa));
  for (std::size_t i = 0; i <= parts; ++i) b->bounds[i] = static_cast<std::int32_t>(n * i / parts);
  out = b;
  return TARVIK_OK;
}

tarvik_status make_csr_builder(std::size_t n, const std::int64_t *indptr, const std::int32_t *indices,
                               const double *values, std::size_t parts, tarvik_graph_builder *&out) noexcept {
  if (indptr[0] != 0) return TARVIK_BAD_OFFSETS;
  for (std::size_t p = 0; p < n; ++p) {
    if (indptr[p + 1] < indptr[p]) return TARVIK_BAD_OFFSETS;
  }
  const auto stored = static_cast<std::uint64_t>(indptr[n]);
  // Room for every stored entry and the diagonal, in 32-bit members.
  if (stored > SIZE_MAX / 4 - n - 1) return TARVIK_TOO_LARGE;
  tarvik_graph_builder *b = make<tarvik_graph_builder>();
  if (b == nullptr) return TARVIK_OUT_OF_MEMORY;
  b->from = tarvik_graph_builder::source::csr;
  b->indptr = indptr;
  b->indices = indices;
  b->values = values;
  tarvik_status s = start(*b, n, parts);
  if (s == TARVIK_OK && (!b->sets.members.reset(static_cast<std::size_t>(stored) + n + 1) ||
                         !b->in_degree.reset(n > 0 ? n : 1, true) || !b->part_entries.reset(parts) ||
                         !b->part_work.reset(parts))) {
    s = TARVIK_OUT_OF_MEMORY;
  }
  if (s != TARVIK_OK) {
    tarvik_graph_builder_free(b);
    return s;
  }
  // The arrays of linking by parts; without them, finishing does it all.
  const std::size_t capacity = static_cast<std::size_t>(stored) + n + 1;
  if (parts > 1 && (!b->offsets.reset(n + 1) || !b->members.reset(capacity) || !b->reverse.offsets.reset(n + 1) ||
                    !b->reverse.members.reset(capacity) || !b->row_work.reset(n + 1) ||
                    !b->row_first.reset(n > 0 ? n : 1) || !b->row_last.reset(n > 0 ? n : 1) ||
                    !b->part_first.reset(parts) || !b->part_last.reset(parts) || !b->part_compact.reset(parts))) {
    tarvik_graph_builder_free(b);
    return TARVIK_OUT_OF_MEMORY;
  }
  if (parts > 1 && (!b->narrow_degree.reset(n > 0 ? n : 1) || !b->part_narrow.reset(parts))) {
    b->narrow_degree.clear();  // finishing makes them
    b->part_narrow.clear();
  }
  // The large arrays are written once each, in scattered order by the
  // transpose: large pages, where the system has them, fault far less.
  for (tarvik::scratch<std::int32_t> *a : {&b->sets.members, &b->members, &b->reverse.members}) {
    prefer_large_pages(a->data(), a->size() * sizeof(std::int32_t));
  }
  // Parts of about equal stored entries, each row counting one more: each
  // bound the first row whose entries before it reach its share, found by
  // bisection (the offsets ascend).
  const double total = static_cast<double>(stored + n);
  std::size_t p = 0;
  b->bounds[0] = 0;
  for (std::size_t i = 1; i < parts; ++i) {
    const double want = total * static_cast<double>(i) / static_cast<double>(parts);
    for (std::size_t end = n; p < end;) {
      const std::size_t mid = p + (end - p) / 2;
      if (static_cast<double>(indptr[mid]) + static_cast<double>(mid) < want) {
        p = mid + 1;
      } else {
        end = mid;
      }
    }
    b->bounds[i] = static_cast<std::int32_t>(p);
  }
  b->bounds[parts] = static_cast<std::int32_t>(n);
  out = b;
  return TARVIK_OK;
}

bool thread_counts(tarvik_graph_builder &b, std::size_t threads) noexcept {
  if (b.from != tarvik_graph_builder::source::csr || threads < 2 || b.parts < 2 || b.n == 0) return false;
  if (threads > b.sets.members.size() / b.n) return false;  // more than the members' array
  if (!b.thread_counts.reset(threads * b.n) || !b.thread_counted.reset(threads, true) ||
      !b.column_total.reset(b.parts)) {
    b.thread_counts.clear();
    b.thread_counted.clear();
    b.column_total.clear();  // linking sums the in-degrees itself
    return false;
  }
  b.count_threads = threads;
  // Room for the parts' own spans where it costs no more than the
  // members' array either (refused: every part counts per thread).
  const std::size_t width = b.n / threads + 1;
  if (b.parts <= b.sets.members.size() / width && b.span_counts.reset(b.parts * width) &&
      b.part_spanned.reset(b.parts, true)) {
    b.span_width = width;
  } else {
    b.span_counts.clear();
  }
  return true;
}

tarvik_status sum_counts(tarvik_graph_builder &b, std::size_t part, const cancel_check &cancel) noexcept {
  const auto c0 = static_cast<std::size_t>(b.bounds[part]);
  const auto c1 = static_cast<std::size_t>(b.bounds[part + 1]);
  for (std::size_t c = c0; c < c1; ++c) {
    if ((c - c0) % (16 * sparse_check_rows) == 0 && cancel.raised()) return TARVIK_CANCELLED;
    std::int32_t sum = 0;
    for (std::size_t t = 0; t < b.count_threads; ++t) {
      if (b.thread_counted[t] != 0) sum += b.thread_counts[t * b.n + c];
    }
    b.in_degree[c] = sum;
  }
  // The spans of the parts that counted into their own, where they meet
  // these columns.
  for (std::size_t from = 0; b.part_spanned.ok() && from < b.parts; ++from) {
    if (b.part_spanned[from] == 0 || b.part_last[from] < b.part_first[from]) continue;
    if (cancel.raised()) return TARVIK_CANCELLED;
    const auto first = static_cast<std::size_t>(b.part_first[from]);
    const std::size_t lo = std::max(c0, first);
    const std::size_t hi = std::min(c1, static_cast<std::size_t>(b.part_last[from]) + 1);
    const std::int32_t *span = b.span_counts.data() + from * b.span_width;
    for (std::size_t c = lo; c < hi; ++c) b.in_degree[c] += span[c - first];
  }
  std::int64_t total = 0;
  for (std::size_t c = c0; c < c1; ++c) total += b.in_degree[c];
  b.column_total[part] = total;
  return TARVIK_OK;
}

tarvik_status read_part(tarvik_graph_builder &b, std::size_t part, const cancel_check &cancel,
                        std::size_t thread) noexcept {
  if (b.status[part] != unread) return TARVIK_BAD_STATE;
  const auto r0 = static_cast<std::size_t>(b.bounds[part]);
  const auto r1 = static_cast<std::size_t>(b.bounds[part + 1]);
  tarvik_status s = TARVIK_OK;
  if (b.from == tarvik_graph_builder::source::dense) {
    // The last part clears the padding rows past n too.
    kernels::clear_bit_rows(b.sets, r0, r1 == b.n ? b.sets.rows : r1);
    kernels::read_bit_rows(b.m, r0, r1, b.isa->kernels, b.sets, b.plain_rows.data());
  } else {
    // The least and greatest member of the part's rows (an empty part
    // meets no columns).
    std::int32_t least = INT32_MAX, greatest = -1;
    bool compact = true;
    for (std::size_t p = r0; p < r1; ++p) {
      if ((p - r0) % sparse_check_rows == 0 && cancel.raised()) {
        s = TARVIK_CANCELLED;
        break;
      }
      const std::int64_t count =
          read_csr_row(b, p, b.sets.members.data() + static_cast<std::size_t>(b.indptr[p]) + p);
      if (count < 0) {
        s = TARVIK_INDEX_OUT_OF_RANGE;
        break;
      }
      b.sets.degree[p] = static_cast<std::int32_t>(count);
      compact = compact && count == b.indptr[p + 1] - b.indptr[p] + 1;
      if (b.row_first.ok()) {
        const std::int32_t *row = raw_row(b, p);
        b.row_first[p] = row[0];
        b.row_last[p] = row[count - 1];
        least = std::min(least, row[0]);
        greatest = std::max(greatest, row[count - 1]);
      }
    }
    if (b.part_first.ok()) {
      b.part_first[part] = least;
      b.part_last[part] = greatest;
      b.part_compact[part] = compact ? 1 : 0;
    }
    // The in-degrees, for the transpose; parts read at once count into the
    // same entries, by atomic increments (costing about as much as the rest
    // of the read): plain ones where the parts are read on one thread, or
    // into the reading thread's own counts.
    // Own counts are own[c - base]: the part's span from its least member,
    // or the thread's counts of every column.
    std::int32_t *own = nullptr;
    std::size_t base = 0;
    if (b.thread_counts.ok() && thread < b.count_threads) {
      const std::size_t span =
          greatest >= least ? static_cast<std::size_t>(greatest) - static_cast<std::size_t>(least) + 1 : 0;
      if (b.span_counts.ok() && span <= b.span_width) {
        own = b.span_counts.data() + part * b.span_width;
        base = span > 0 ? static_cast<std::size_t>(least) : 0;
        std::fill(own, own + span, 0);
        b.part_spanned[part] = 1;
      } else {
        own = b.thread_counts.data() + thread * b.n;
        if (b.thread_counted[thread] == 0) {
          std::fill(own, own + b.n, 0);
          b.thread_counted[thread] = 1;
        }
      }
    }
    std::int64_t entries = 0;
    for (std::size_t p = r0; s == TARVIK_OK && p < r1; ++p) {
      if ((p - r0) % sparse_check_rows == 0 && cancel.raised()) {
        s = TARVIK_CANCELLED;
        break;
      }
      const std::int32_t *row = raw_row(b, p);
      if (own != nullptr) {
        for (std::int32_t i = 0; i < b.sets.degree[p]; ++i) ++own[static_cast<std::size_t>(row[i]) - base];
      } else if (b.parts == 1 || b.one_reader) {
        for (std::int32_t i = 0; i < b.sets.degree[p]; ++i) ++b.in_degree[static_cast<std::size_t>(row[i])];
      } else {
        for (std::int32_t i = 0; i < b.sets.degree[p]; ++i) {
          std::atomic_ref<std::int32_t>(b.in_degree[static_cast<std::size_t>(row[i])])
              .fetch_add(1, std::memory_order_relaxed);
        }
      }
      entries += b.sets.degree[p];
    }
    b.part_entries[part] = entries;
  }
  b.status[part] = s;
  return s;
}

namespace {

// The planner's choice from the degrees of a dense builder, as finishing
// makes it: bit rows alone (way bit_rows), counted by column sums or not.
plan::choice dense_choice(const tarvik_graph_builder &b) noexcept {
  return plan::choose_by_degrees(b.sets, *b.isa, kernels::strategy::automatic, true, true);
}

// The slab for a handle that counts by column sums: the one the parts
// filled, if every part did, else one built here (none if refused).
void take_slab(tarvik_graph_builder &b, tarvik_graph &g) noexcept {
  std::size_t filled = 0;
  for (std::size_t i = 0; i < b.parts; ++i) filled += b.slab_filled.ok() && b.slab_filled[i] != 0;
  if (b.slab.ok() && filled == b.parts) {
    g.slab.slab.swap(b.slab.slab);
    g.slab.column_degree.swap(b.slab.column_degree);
    g.slab_by_parts = true;
    return;
  }
  b.slab.slab.clear();
  g.slab.build(g.sets);
}

}  // namespace

tarvik_status link_part(tarvik_graph_builder &b, std::size_t part, const cancel_check &cancel) noexcept {
  // Finishing moved the builder's arrays into the handle: nothing is left
  // to link.
  if (b.finished || b.linked[part] != 0) return TARVIK_BAD_STATE;
  for (std::size_t i = 0; i < b.parts; ++i) {
    if (b.status[i] == unread) return TARVIK_BAD_STATE;
    if (b.status[i] != TARVIK_OK) return static_cast<tarvik_status>(b.status[i]);
  }
  if (b.from == tarvik_graph_builder::source::csr && b.parts > 1) {
    const auto r0 = static_cast<std::size_t>(b.bounds[part]);
    const auto r1 = static_cast<std::size_t>(b.bounds[part + 1]);
    // The part's rows, compact, after the entries of the parts before it
    // (where they lie already, unless some rows dropped entries).
    std::size_t at = 0;
    for (std::size_t i = 0; i < part; ++i) at += static_cast<std::size_t>(b.part_entries[i]);
    const bool copy = !rows_compact(b);
    bool narrow = true;
    std::int64_t work = 0;
    for (std::size_t p = r0; p < r1; ++p) {
      if ((p - r0) % sparse_check_rows == 0 && cancel.raised()) return TARVIK_CANCELLED;
      const std::int32_t *row = raw_row(b, p);
      const auto d = static_cast<std::size_t>(b.sets.degree[p]);
      if (copy) std::copy(row, row + d, b.members.data() + at);
      at += d;
      b.offsets[p + 1] = at;
      const std::int64_t w = work_of(row, row + d, b.in_degree.data());
      b.row_work[p + 1] = w;
      work += w;
      if (b.narrow_degree.ok()) {
        narrow = narrow && d <= 0xffff;
        b.narrow_degree[p] = static_cast<std::uint16_t>(d <= 0xffff ? d : 0);
      }
    }
    b.part_work[part] = work;
    if (b.part_narrow.ok()) b.part_narrow[part] = narrow ? 1 : 0;
    // The transpose of the part's columns [r0, r1), from every row in order,
    // so that each list ascends: offsets[r] serves as r's cursor and is
    // moved back after.
    std::size_t start = 0;
    if (b.column_total.ok()) {
      for (std::size_t i = 0; i < part; ++i) start += static_cast<std::size_t>(b.column_total[i]);
    } else {
      for (std::size_t r = 0; r < r0; ++r) start += static_cast<std::size_t>(b.in_degree[r]);
    }
    std::size_t *cursor = b.reverse.offsets.data();
    for (std::size_t r = r0, c = start; r < r1; ++r) {
      cursor[r] = c;
      c += static_cast<std::size_t>(b.in_degree[r]);
    }
    const auto c0 = static_cast<std::int32_t>(r0), c1 = static_cast<std::int32_t>(r1);
    for (std::size_t from = 0; from < b.parts && r0 < r1; ++from) {
      // The parts, in row order, whose rows may meet these columns.
      if (b.part_last[from] < c0 || b.part_first[from] >= c1) continue;
      const auto q1 = static_cast<std::size_t>(b.bounds[from + 1]);
      for (auto q = static_cast<std::size_t>(b.bounds[from]); q < q1; ++q) {
        if (q % (16 * sparse_check_rows) == 0 && cancel.raised()) return TARVIK_CANCELLED;
        if (b.row_last[q] < c0 || b.row_first[q] >= c1) continue;
        const std::int32_t *row = raw_row(b, q);
        const std::int32_t *end = row + b.sets.degree[q];
        for (const std::int32_t *r = std::lower_bound(row, end, c0); r != end && *r < c1; ++r) {
          b.reverse.members[cursor[*r]++] = static_cast<std::int32_t>(q);
        }
      }
    }
    for (std::size_t r = r1; r-- > r0 + 1;) cursor[r] = cursor[r - 1];
    if (r0 < r1) cursor[r0] = start;
  }
  if (b.from == tarvik_graph_builder::source::dense && b.parts > 1) {
    const plan::choice choice = dense_choice(b);
    if (choice.way == plan::counting::bit_rows) {
      if (b.slab.ok() && choice.columns_cheaper) {
        // The part's share of the slab's column blocks.
        const std::size_t blocks = b.sets.rows / kernels::tile_rows;
        b.slab.fill(b.sets, blocks * part / b.parts, blocks * (part + 1) / b.parts);
        b.slab_filled[part] = 1;
      }
    } else if (b.dense_lists.ok()) {
      // The part's rows as lists, after the members of the rows before it.
      const auto r0 = static_cast<std::size_t>(b.bounds[part]);
      const auto r1 = static_cast<std::size_t>(b.bounds[part + 1]);
      std::size_t at = 0, total = 0;
      for (std::size_t p = 0; p < b.n; ++p) {
        total += static_cast<std::size_t>(b.sets.degree[p]);
        if (p + 1 == r0) at = total;
      }
      if (total <= b.dense_lists.size()) {
        kernels::bit_rows_to_lists(b.sets, r0, r1, b.dense_lists.data() + at);
        b.lists_filled[part] = 1;
      }
    }
  }
  b.linked[part] = 1;
  return TARVIK_OK;
}

bool link_needed(const tarvik_graph_builder &b) noexcept {
  if (b.parts <= 1) return false;
  if (b.from == tarvik_graph_builder::source::csr) return true;
  for (std::size_t i = 0; i < b.parts; ++i) {
    if (b.status[i] != TARVIK_OK) return true;  // linking reports it
  }
  // Bit rows alone have nothing to link but the column sums' slab.
  const plan::choice choice = dense_choice(b);
  if (choice.way == plan::counting::bit_rows) return b.slab.ok() && choice.columns_cheaper;
  return b.dense_lists.ok();
}

tarvik_status finish(tarvik_graph_builder &b, tarvik_graph *&out, kernels::strategy requested) noexcept {
  using kernels::strategy;
  for (std::size_t i = 0; i < b.parts; ++i) {
    if (b.status[i] == unread) return TARVIK_BAD_STATE;
    if (b.status[i] != TARVIK_OK) return static_cast<tarvik_status>(b.status[i]);
  }
  std::size_t linked = 0;
  for (std::size_t i = 0; i < b.parts; ++i) linked += b.linked[i];
  if (b.finished || (linked != 0 && linked != b.parts)) return TARVIK_BAD_STATE;
  tarvik_graph *g = make<tarvik_graph>();
  if (g == nullptr) return TARVIK_OUT_OF_MEMORY;
  b.finished = true;
  const std::size_t n = b.n;
  const kernels::isa_descriptor &isa = *b.isa;
  g->isa = &isa;
  neighbour_sets &sets = g->sets;
  sets.n = n;
  sets.rows = b.sets.rows;
  sets.degree.swap(b.sets.degree);
  auto fail = [&](tarvik_status s) {
    tarvik_graph_free(g);
    return s;
  };

  plan::choice &choice = g->plan;
  if (b.from == tarvik_graph_builder::source::dense) {
    sets.row_words = b.sets.row_words;
    sets.words.swap(b.sets.words);
    // The bit rows are at hand: the degrees may settle it.
    choice = plan::choose_by_degrees(sets, isa, requested, true, true);
    if (choice.way == plan::counting::bit_rows) {
      g->dense = true;
      if (choice.columns_cheaper) take_slab(b, *g);
      out = g;
      return TARVIK_OK;
    }
    // Only lists write rows of few entries, which a write over the source
    // may scatter.
    g->source = b.m;
    g->plain_rows.swap(b.plain_rows);
    std::size_t filled = 0;
    for (std::size_t i = 0; i < b.parts; ++i) filled += b.lists_filled[i];
    if (b.dense_lists.ok() && filled == b.parts) {
      // The parts made the lists: only their offsets are left.
      if (!sets.offsets.reset(n + 1)) return fail(TARVIK_OUT_OF_MEMORY);
      sets.offsets[0] = 0;
      for (std::size_t p = 0; p < n; ++p) sets.offsets[p + 1] = sets.offsets[p] + static_cast<std::size_t>(sets.degree[p]);
      sets.members.swap(b.dense_lists);
      g->lists_by_parts = true;
    } else {
      b.dense_lists.clear();
      if (!kernels::add_lists(sets)) return fail(TARVIK_OUT_OF_MEMORY);
    }
  } else if (linked == b.parts && b.parts > 1) {
    // The parts made the compact lists, the transpose and the rows' work.
    sets.offsets.swap(b.offsets);
    g->lists_as_read = rows_compact(b);
    sets.members.swap(g->lists_as_read ? b.sets.members : b.members);
    sets.offsets[0] = 0;
    g->in_degree.swap(b.in_degree);
    g->reverse.offsets.swap(b.reverse.offsets);
    g->reverse.members.swap(b.reverse.members);
    g->reverse.offsets[n] = sets.offsets[n];
    g->work_prefix.swap(b.row_work);
    g->work_prefix[0] = 0;
    for (std::size_t p = 0; p < n; ++p) g->work_prefix[p + 1] += g->work_prefix[p];
    b.sets.members.clear();
    b.row_first.clear();
    b.row_last.clear();
    b.part_first.clear();
    b.part_last.clear();
    b.thread_counts.clear();
    b.span_counts.clear();
  } else {
    // Compact the rows, each moving down to its place.
    if (!sets.offsets.reset(n + 1)) return fail(TARVIK_OUT_OF_MEMORY);
    sets.members.swap(b.sets.members);
    std::int32_t *members = sets.members.data();
    std::size_t at = 0;
    sets.offsets[0] = 0;
    for (std::size_t p = 0; p < n; ++p) {
      const std::size_t from = static_cast<std::size_t>(b.indptr[p]) + p;
      const auto d = static_cast<std::size_t>(sets.degree[p]);
      if (from != at) std::copy(members + from, members + from + d, members + at);
      at += d;
      sets.offsets[p + 1] = at;
    }
    g->in_degree.swap(b.in_degree);  // counted as the parts were read
  }

  if (!g->in_degree.ok()) {
    if (!g->in_degree.reset(n > 0 ? n : 1)) return fail(TARVIK_OUT_OF_MEMORY);
    kernels::count_in_degrees(sets, g->in_degree.data());
  }
  if (!g->work_prefix.ok()) {
    if (!g->work_prefix.reset(n + 1)) return fail(TARVIK_OUT_OF_MEMORY);
    row_work(sets, g->in_degree.data(), g->work_prefix.data());
  }
  // The costs are compared only where bit rows are at hand or affordable.
  if (b.from == tarvik_graph_builder::source::csr) {
    choice = plan::choose_by_degrees(sets, isa, requested, true, plan::bits_affordable(sets));
  }
  if (choice.way == plan::counting::none) plan::choose_by_in_degrees(choice, sets, g->in_degree.data(), isa);
  const bool dense = choice.way == plan::counting::bit_rows;
  if (dense && !sets.has_bits() && !kernels::add_bit_rows(sets) && requested != strategy::dense) {
    plan::refused(choice, plan::counting::lists);
  }
  if (dense && sets.has_bits()) {
    g->dense = true;
    g->reverse.offsets.clear();  // bit rows count without it
    g->reverse.members.clear();
    if (choice.columns_cheaper) take_slab(b, *g);
    out = g;
    return TARVIK_OK;
  }
  if (requested == strategy::dense) return fail(TARVIK_OUT_OF_MEMORY);
  sets.words.clear();
  if (!g->reverse.offsets.ok() && !kernels::build_reverse_sets(sets, g->in_degree.data(), g->reverse)) {
    return fail(TARVIK_OUT_OF_MEMORY);
  }
  // The degrees in 16 bits, for the sparse rows, where they fit.
  const std::int32_t *degree = sets.degree.data();
  if (linked == b.parts && parts_narrowed(b)) {
    g->narrow_degree.swap(b.narrow_degree);
  } else if (n > 0 && *std::max_element(degree, degree + n) <= 0xffff) {
    if (!g->narrow_degree.reset(n)) return fail(TARVIK_OUT_OF_MEMORY);
    for (std::size_t p = 0; p < n; ++p) g->narrow_degree[p] = static_cast<std::uint16_t>(degree[p]);
  }
  out = g;
  return TARVIK_OK;
}

}  // namespace tarvik::graph
