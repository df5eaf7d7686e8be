// The collection walk over a note's block tree, with explicit stacks: a note can nest thousands
// of levels, and no note may overflow a worker thread's stack.
#include <memory>

#include "components/markdown/callout.hpp"
#include "features/export/collect.hpp"

namespace tovel::exports {

namespace {

// Blocks and forest of one inlined note, owned by the walk while it collects them.
struct Inlined {
  // Each forest node holds an index into `blocks`, so the two belong together. A job points into
  // both, and because the job owns this struct through a unique_ptr, those pointers stay good when
  // the job itself is moved on the stack.
  std::vector<markdown::Block> blocks;
  std::vector<BlockTreeNode> forest;
};

// One sibling list being collected, the frame a recursive call would otherwise have. The node and
// block pointers are borrowed, except that the job for an inlined note also owns what they point
// to through `inlined`.
struct Job {
  // Next starts a node or closes the list. An ordinary block then goes to AfterChildren, and on to
  // AfterExpansion if it is an inlined embed. A callout goes to AfterCalloutOwn once its own
  // children are in, then to AfterCalloutBody once the absorbed siblings are in.
  enum class Step : std::uint8_t { Next, AfterChildren, AfterExpansion, AfterCalloutOwn, AfterCalloutBody };

  const BlockTreeNode* nodes = nullptr;
  std::size_t count = 0;
  const std::vector<markdown::Block>* blocks = nullptr;
  std::vector<std::uint64_t> parent_path;
  BlockOrigin origin;
  // Set for the siblings a callout absorbed; bare quote lines among them are skipped instead of
  // becoming blocks.
  bool continuing = false;
  std::unique_ptr<Inlined> inlined;  // set for the collection of an inlined note
  bool expansion = false;            // its pair is on the context's expansion path

  std::size_t i = 0;
  // Number of blocks emitted so far, used as the last element of a positional path. It falls
  // behind `i` when a node is skipped or a callout absorbs siblings, so the two cannot replace
  // each other.
  std::uint64_t h = 0;
  std::vector<ExportBlock> out;
  Step step = Step::Next;
  // Child jobs append their finished blocks straight to its `children`.
  ExportBlock pending;  // the block of node i, waiting for its children
  // First sibling after the callout's body; set and read for callouts only.
  std::size_t absorb_end = 0;
};

Job list_job(const BlockTreeNode* nodes, std::size_t count, const std::vector<markdown::Block>* blocks,
             std::vector<std::uint64_t> parent_path, BlockOrigin origin, bool continuing) {
  Job job;
  job.nodes = nodes;
  job.count = count;
  job.blocks = blocks;
  job.parent_path = std::move(parent_path);
  job.origin = std::move(origin);
  job.continuing = continuing;
  return job;
}

// The three raw tags fold into one kind, so the difference between a table, frontmatter and
// verbatim row is not kept in the block. A tag not listed here reads as a paragraph.
markdown::BlockKind kind_of_tag(std::string_view tag) {
  using markdown::BlockKind;
  if (tag == "bullet") return BlockKind::Bullet;
  if (tag == "ordered") return BlockKind::Ordered;
  if (tag == "task") return BlockKind::Task;
  if (tag == "quote") return BlockKind::Quote;
  if (tag == "rule") return BlockKind::Rule;
  if (tag == "heading") return BlockKind::Heading;
  if (tag == "code") return BlockKind::Code;
  if (tag == "raw-table" || tag == "raw-frontmatter" || tag == "raw-verbatim") return BlockKind::Raw;
  return BlockKind::Paragraph;
}

// Turns the resolved rows of an embed back into blocks so the same walk can collect them. `depths`
// and `blocks` get one entry for each row, which is what lets a tree index name the block at the
// same position.
std::unique_ptr<Inlined> inline_rows(const std::vector<EmbedRow>& rows) {
  auto inlined = std::make_unique<Inlined>();
  std::vector<std::uint64_t> depths;
  for (const auto& row : rows) {
    markdown::Block block;
    block.depth = row.depth;
    if (row.kind == EmbedRow::Kind::Block) {
      block.kind = kind_of_tag(row.tag);
      block.text = row.content;
      block.ordinal = row.ordinal;
      block.lang = row.lang;
      block.heading_level = row.heading_level;
      block.quote_depth = row.quote_depth;
      if (row.state) block.task_state = markdown::TaskState::from_token(*row.state);
    } else {
      // Written so that it reads back as the same embed.
      block.kind = markdown::BlockKind::Paragraph;
      // Target `Note` with anchor `a1` gives `![[Note#^a1]]`; without an anchor it gives
      // `![[Note]]`. The walk then treats this nested embed like one written in a note.
      block.text = "![[" + row.target + (row.anchor ? "#^" + *row.anchor : "") + "]]";
    }
    depths.push_back(block.depth);
    inlined->blocks.push_back(std::move(block));
  }
  inlined->forest = build_block_tree(depths);
  return inlined;
}

// The label keeps the kind as text beside its numeric code. A callout without a title leaves
// `title` unset, which block_requests checks before it looks for math there.
ExportConstruct callout_construct(const markdown::Callout& callout, CollectContext& ctx) {
  ExportConstruct c;
  c.tag = ConstructTag::Callout;
  c.label = callout.kind;
  c.callout_code = static_cast<std::uint8_t>(markdown::callout_kind(callout.kind));
  c.fold = static_cast<std::uint8_t>(callout.fold);
  if (callout.title) c.title = collect_export_inlines(markdown::parse_inline_runs(*callout.title), ctx);
  return c;
}

// The end (exclusive) of the sibling nodes a callout at node i absorbs.
std::size_t callout_body_end(const Job& job, std::size_t i, std::uint8_t q) {
  // Example with q = 1: the callout at 0 is followed by a quote at 1, a bare quote line at 2, a
  // quote at 3 and a plain paragraph at 4. `end` goes 1, 2, stays 2 on the bare line, becomes 4,
  // and the paragraph stops the loop. Were the paragraph at 3 instead, the result would be 2 and
  // the bare line would stay an ordinary sibling.
  std::size_t end = i + 1;
  for (std::size_t j = i + 1; j < job.count; ++j) {
    const markdown::Block& b = (*job.blocks)[job.nodes[j].index];
    // The flag says whether the block is the first of its whole note, so it compares the block
    // index and not the place among the siblings.
    if (b.layout_kind(job.nodes[j].index == 0) == markdown::LayoutKind::Quote) {
      // A quote shallower than the callout belongs to something outside it; an equal or deeper one
      // joins. A missing depth counts as 1.
      if (b.quote_depth.value_or(1) < q) break;
      end = j + 1;
    } else if (const auto bare = markdown::bare_quote_depth(b); bare && *bare >= q) {
      continue;  // pending: joins only when a quote follows
    } else {
      break;
    }
  }
  return end;
}

// Closes the pending block and moves on to sibling `next`: i + 1 for an ordinary block, the end of
// the absorbed run for a callout. It must run after every child job of the node has delivered its
// blocks.
void finish_node(Job& job, CollectContext& ctx, std::size_t next) {
  ExportBlock& block = job.pending;
  // Widths are worked out here again, although each child job did so for its own list, because a
  // callout's children come from two jobs and only now form one complete list.
  assign_ordinal_widths(block.children);
  const BlockTreeNode& node = job.nodes[job.i];
  const markdown::Block& source = (*job.blocks)[node.index];
  if (auto anchor = markdown::find_block_anchor(source.text)) {
    // The id is copied into the locator first and moved into the block afterwards; the other order
    // would build the locator from a moved-from string.
    block.locator = BlockLocator::anchored(anchor->id);
    block.anchor = std::move(anchor->id);
  } else {
    // Without an anchor the block is located by position: parent path {2, 0} and h = 3 give {2, 0,
    // 3}.
    std::vector<std::uint64_t> path = job.parent_path;
    path.push_back(job.h);
    block.locator = BlockLocator::at(std::move(path));
  }
  block.origin = job.origin;
  // `collapsed` holds block indices of the host note. Indices in an inlined note count from 0
  // again, so without the origin check its blocks would pick up the host's collapsed marks.
  block.collapsed = job.origin.is_host() && ctx.collapsed.contains(node.index);
  job.out.push_back(std::move(block));
  // The next node needs an empty block, since child jobs append to `pending.children` and do not
  // replace it.
  job.pending = ExportBlock{};
  job.i = next;
  // Goes up by one even when `next` jumps over several absorbed siblings.
  ++job.h;
  job.step = Job::Step::Next;
}

// Path of the block in progress, handed to its child jobs as their parent path. It stays
// positional even if the block itself turns out to have an anchor.
std::vector<std::uint64_t> path_of(const Job& job) {
  std::vector<std::uint64_t> path = job.parent_path;
  path.push_back(job.h);
  return path;
}

// Adds requests in reading order, descending into styled runs and links, so math inside bold text
// within a link is found too. With the Math capability off nothing is added.
void inline_math_requests(const InlineRuns& runs, const CollectOptions& options, std::vector<ArtifactRequest>& out) {
  for (const auto& run : runs) {
    switch (run.kind) {
      case ExportInline::Kind::InlineMath:
        if (options.has(ExportCapability::Math)) {
          out.push_back(ArtifactRequest{run.artifact, ArtifactRequest::Kind::InlineMath, run.text, {}});
        }
        break;
      case ExportInline::Kind::Strong:
      case ExportInline::Kind::Em:
      case ExportInline::Kind::Strike:
      case ExportInline::Kind::Highlight:
      case ExportInline::Kind::Link: inline_math_requests(run.children, options, out); break;
      default: break;
    }
  }
}

// Looks at the block's own construct and leaves its children to gather_artifact_requests, so the
// nesting of blocks adds no recursion here.
void block_requests(const ExportBlock& block, const CollectOptions& options, std::vector<ArtifactRequest>& out) {
  const ExportConstruct& c = block.construct;
  switch (c.tag) {
    case ConstructTag::Bullet:
    case ConstructTag::Ordered:
    case ConstructTag::Task:
    case ConstructTag::Quote:
    case ConstructTag::Paragraph:
    case ConstructTag::Heading: inline_math_requests(c.runs, options, out); break;
    case ConstructTag::Callout:
      if (c.title) inline_math_requests(*c.title, options, out);
      break;
    case ConstructTag::Code:
      // A code block without a language gets no highlight request, whatever the options say.
      if (c.language && options.has(ExportCapability::Code)) {
        out.push_back(ArtifactRequest{c.artifact, ArtifactRequest::Kind::CodeHighlight, c.source, *c.language});
      }
      break;
    case ConstructTag::Mermaid:
      if (options.has(ExportCapability::Diagrams)) {
        out.push_back(ArtifactRequest{c.artifact, ArtifactRequest::Kind::Mermaid, c.source, {}});
      }
      break;
    case ConstructTag::Math:
      if (options.has(ExportCapability::Math)) {
        out.push_back(ArtifactRequest{c.artifact, ArtifactRequest::Kind::BlockMath, c.source, {}});
      }
      break;
    case ConstructTag::Table:
      for (const auto& cell : c.header) inline_math_requests(cell, options, out);
      for (const auto& row : c.body) {
        for (const auto& cell : row) inline_math_requests(cell, options, out);
      }
      break;
    default: break;
  }
}

}  // namespace

// Default destruction would use one nested call for each level of the tree. Here all descendants
// are moved into a flat list and destroyed one by one.
ExportBlock::~ExportBlock() {
  if (children.empty()) return;
  std::vector<ExportBlock> pending = std::move(children);
  children.clear();
  while (!pending.empty()) {
    ExportBlock last = std::move(pending.back());
    pending.pop_back();
    for (auto& child : last.children) pending.push_back(std::move(child));
    // Leaves `last` without children, so its own destructor takes the early return and does not
    // start another list.
    last.children.clear();
  }
}

// Same flattening as for ExportBlock, needed because the forest nests as deeply as the note.
BlockTreeNode::~BlockTreeNode() {
  if (children.empty()) return;
  std::vector<BlockTreeNode> pending = std::move(children);
  children.clear();
  while (!pending.empty()) {
    BlockTreeNode last = std::move(pending.back());
    pending.pop_back();
    for (auto& child : last.children) pending.push_back(std::move(child));
    last.children.clear();
  }
}

CollectContext::CollectContext(const ExportSnapshot& snapshot_in, CollectOptions options_in,
                               std::set<std::string> labels, std::set<std::size_t> collapsed_in)
    : snapshot(snapshot_in),
      options(std::move(options_in)),
      footnote_labels(labels.begin(), labels.end()),
      collapsed(std::move(collapsed_in)),
      pages(snapshot_in.pages) {}

// Builds the forest from depths alone. {0, 2, 1, 0} gives node 0 with children 1 and 2, then node
// 3 as a second root: a jump from 0 to 2 is a single level, and the later 1 closes the 2 and
// becomes its sibling.
std::vector<BlockTreeNode> build_block_tree(const std::vector<std::uint64_t>& depths) {
  struct Open {
    std::uint64_t depth;
    BlockTreeNode node;
  };
  std::vector<Open> stack;
  std::vector<BlockTreeNode> forest;
  // A node joins its parent only when it is closed, with its own children already complete.
  // Siblings close in input order, so they keep that order.
  auto pop = [&] {
    BlockTreeNode node = std::move(stack.back().node);
    stack.pop_back();
    (stack.empty() ? forest : stack.back().node.children).push_back(std::move(node));
  };
  for (std::size_t i = 0; i < depths.size(); ++i) {
    while (!stack.empty() && stack.back().depth >= depths[i]) pop();
    stack.push_back(Open{depths[i], BlockTreeNode(i)});
  }
  while (!stack.empty()) pop();
  return forest;
}

// Runs the job on top of the stack until it pushes a child job or ends. `nodes` and `blocks` are
// borrowed for the whole call and must stay unchanged.
std::vector<ExportBlock> collect_export_blocks(const std::vector<BlockTreeNode>& nodes,
                                               const std::vector<markdown::Block>& blocks,
                                               const std::vector<std::uint64_t>& parent_path, CollectContext& ctx,
                                               const BlockOrigin& origin, bool continuing) {
  std::vector<Job> stack;
  stack.push_back(list_job(nodes.data(), nodes.size(), &blocks, parent_path, origin, continuing));
  std::vector<ExportBlock> result;
  while (!stack.empty()) {
    // This reference dies with the next push, which may move the stack's storage. Each step
    // therefore makes its changes to `job` before pushing.
    Job& job = stack.back();
    switch (job.step) {
      case Job::Step::Next: {
        if (job.i >= job.count) {
          assign_ordinal_widths(job.out);
          // The output has to leave the job before the pop, which destroys the job and any inlined
          // note it owns.
          std::vector<ExportBlock> out = std::move(job.out);
          // Removes the key pushed when this expansion began. Jobs end in reverse order of their
          // start, so the last key is the matching one.
          if (job.expansion) ctx.expanding.pop_back();
          stack.pop_back();
          if (stack.empty()) {
            result = std::move(out);
          } else {
            auto& children = stack.back().pending.children;
            // Appended, not assigned: a callout or an inlined embed already has its own children
            // here when the second job delivers.
            for (auto& b : out) children.push_back(std::move(b));
          }
          continue;
        }
        const BlockTreeNode& node = job.nodes[job.i];
        const markdown::Block& block = (*job.blocks)[node.index];
        if (job.continuing && markdown::bare_quote_depth(block)) {
          ++job.i;
          continue;
        }
        // Set again for each node, since child jobs with another origin may have run on the same
        // context since the last one.
        ctx.in_transcluded = !job.origin.is_host();
        const bool first = node.index == 0;
        std::optional<markdown::Callout> callout;
        if (block.layout_kind(first) == markdown::LayoutKind::Quote) callout = markdown::parse_callout(block.text);
        if (callout) {
          job.pending.construct = callout_construct(*callout, ctx);
          job.absorb_end = callout_body_end(job, job.i, block.quote_depth.value_or(1));
          job.step = Job::Step::AfterCalloutOwn;
        } else {
          job.pending.construct = build_export_construct(block, first, ctx);
          job.step = Job::Step::AfterChildren;
        }
        // Pushed even when the node has no children; an empty job ends at once and the node goes
        // on to its next step.
        Job child = list_job(node.children.data(), node.children.size(), job.blocks, path_of(job), job.origin, false);
        stack.push_back(std::move(child));  // `job` is not used past this point
        continue;
      }
      case Job::Step::AfterChildren: {
        const ExportConstruct& c = job.pending.construct;
        // An embed that was not inlined ends here like any other block, keeping the state its
        // construct was given.
        if (c.tag != ConstructTag::Transclusion || c.transclusion != TransclusionState::Inlined) {
          finish_node(job, ctx, job.i + 1);
          continue;
        }
        EmbedKey key{c.target, c.anchor};
        // `at` throws if the key is absent, so a construct may be marked Inlined only when the
        // snapshot holds a resolution for the same target and anchor.
        const TransclusionResolution& resolution = ctx.snapshot.transclusions.at(key);
        const PageRow* page = ctx.pages.pick(markdown::normalize_page(c.target));
        // If no page matches the target, the text of the target stands in as the origin.
        BlockOrigin inlined_origin = BlockOrigin::transcluded(page != nullptr ? page->rel_path : c.target);
        auto inlined = inline_rows(resolution.rows);
        // Pointers into `*inlined` are taken before ownership moves to the child; the heap object
        // itself does not move.
        Job child = list_job(inlined->forest.data(), inlined->forest.size(), &inlined->blocks, path_of(job),
                             std::move(inlined_origin), false);
        child.inlined = std::move(inlined);
        child.expansion = true;
        // Pushed only now, after the embed's own children are collected, so the key is on the path
        // just while the inlined rows are walked.
        ctx.expanding.push_back(std::move(key));
        job.step = Job::Step::AfterExpansion;
        stack.push_back(std::move(child));
        continue;
      }
      case Job::Step::AfterExpansion: finish_node(job, ctx, job.i + 1); continue;
      case Job::Step::AfterCalloutOwn: {
        job.step = Job::Step::AfterCalloutBody;
        const std::size_t start = job.i + 1;
        // With the callout at i = 2 and absorb_end = 5 this covers nodes 3 and 4; with nothing
        // absorbed the count is 0. Passing `true` makes the body skip bare quote lines.
        Job body = list_job(job.nodes + start, job.absorb_end - start, job.blocks, path_of(job), job.origin, true);
        stack.push_back(std::move(body));
        continue;
      }
      // Resumes after the absorbed siblings, which would otherwise be emitted a second time beside
      // the callout.
      case Job::Step::AfterCalloutBody: finish_node(job, ctx, job.absorb_end); continue;
    }
  }
  return result;
}

// Starts the walk for the host note. The parent path is empty, so a top-level block without an
// anchor has a path of one element.
std::vector<ExportBlock> collect_snapshot(CollectContext& ctx) {
  std::vector<std::uint64_t> depths;
  depths.reserve(ctx.snapshot.blocks.size());
  for (const auto& block : ctx.snapshot.blocks) depths.push_back(block.depth);
  const auto forest = build_block_tree(depths);
  return collect_export_blocks(forest, ctx.snapshot.blocks, {}, ctx, BlockOrigin::host(), false);
}

void record_block_outcome(CensusRecorder& recorder, const ExportBlock& block, BlockOutcome outcome,
                          std::vector<DegradationCause> causes) {
  record_block_outcome(recorder, block.origin, block.locator, block.construct.tag, outcome, std::move(causes));
}

std::vector<ArtifactRequest> gather_artifact_requests(const std::vector<ExportBlock>& tree,
                                                      const CollectOptions& options) {
  std::vector<ArtifactRequest> out;
  // Each block before its children, siblings in order.
  std::vector<const ExportBlock*> stack;
  // Pushed in reverse because the last one in is the first one out. For A with children B and C,
  // followed by D, the visits go A, B, C, D.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const ExportBlock* block = stack.back();
    stack.pop_back();
    block_requests(*block, options, out);
    for (auto it = block->children.rbegin(); it != block->children.rend(); ++it) stack.push_back(&*it);
  }
  return out;
}

}  // namespace tovel::exports
