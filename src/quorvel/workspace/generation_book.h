// The workspace's book of the generations it has requested.
//
// Every request of a snapshot gets the next sequence (generator/scheduler.h)
// and becomes the snapshot's newest; the request counts as pending until its
// outcome comes back. An outcome is taken (saved and pushed) only when it is
// the newest request's own: an older request's outcome, or one that a newer
// request took the place of, is dropped, so that the look a host sees last is
// the look it asked for last, whatever order the outcomes come in. An outcome
// without a sequence (0) stands for the newest request.
//
// A plain value with no I/O: the Workspace keeps one (scheduling.cpp), the
// simulation of generation drives one directly.
#pragma once

#include <cstddef>
#include <map>

#include "quorvel/model/snapshot_id.h"
#include "quorvel/model/uuid.h"
#include "quorvel/generator/generator.h"

namespace quorvel::workspace {

class GenerationBook {
 public:
  // What to do with an outcome that came back.
  struct Verdict {
    bool take = false;           // the newest request's own: save it and push it
    bool newer_pending = false;  // another request of the snapshot is pending (no retry then)
  };

  // A new request of `id`: its sequence, the snapshot's newest from now on.
  generator::Sequence request(const model::SnapshotId& id);
  // A request that never left (its post failed), or an outcome that came back:
  // one pending request of `id` fewer; true when another is still pending.
  bool end(const model::SnapshotId& id);
  // The outcome of the request with `sequence` came back (`superseded`: a newer
  // request's render answered it); it is no longer pending.
  Verdict outcome(const model::SnapshotId& id, generator::Sequence sequence, bool superseded);

  // The snapshot is gone: the outcome of a render under way is taken (saving
  // it finds no record and deletes the file it wrote). Answers the newest
  // request's sequence, or 0 when none is pending.
  generator::Sequence forget(const model::SnapshotId& id);

  bool pending(const model::SnapshotId& id) const { return pending_.contains(id); }
  // Whether a request of any snapshot of the asset is pending.
  bool asset_pending(const model::Uuid& asset) const;
  bool empty() const { return pending_.empty(); }

 private:
  struct Requests {
    std::size_t pending = 0;
    generator::Sequence newest = 0;  // 0: the snapshot is gone
  };
  std::map<model::SnapshotId, Requests> pending_;
};

}  // namespace quorvel::workspace
