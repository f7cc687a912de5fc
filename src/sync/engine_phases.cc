// The real phases of a sync run: the record rules and the groups of one run, shared by the
// schema, group, takeover and apply phases.
#include <memory>

#include "sync/apply_pass.h"
#include "sync/groups.h"
#include "sync/record_rules.h"
#include "sync/schema.h"
#include "sync/sync_engine.h"
#include "sync/takeover.h"

namespace nuvsec {
namespace {

// Created per run by BeginRun and released by EndRun; the run's thread only.
class TEnginePhases : public ISyncPhases {
 public:
  void BeginRun(TSyncContext& context) override {
    rules_ = std::make_unique<TRecordRules>(context);
    groups_ = std::make_unique<TGroups>(context);
  }
  void PrepareSchema(TSyncContext& context) override { nuvsec::PrepareSchema(context); }
  void ResolveGroups(TSyncContext& /*context*/) override { groups_->ResolveGroups(); }
  void ReportTakeovers(TSyncContext& context) override {
    nuvsec::ReportTakeovers(context, *rules_);
  }
  void TakeOverUsers(TSyncContext& context) override { nuvsec::TakeOverUsers(context, *rules_); }
  void ApplyRecords(TSyncContext& context) override {
    TApplyPass pass(context, *rules_, *groups_);
    pass.ApplyRecords();
  }
  void EndRun() noexcept override {
    groups_.reset();
    rules_.reset();
  }

 private:
  std::unique_ptr<TRecordRules> rules_;
  std::unique_ptr<TGroups> groups_;
};

}  // namespace

std::unique_ptr<ISyncPhases> MakeEnginePhases() { return std::make_unique<TEnginePhases>(); }

}  // namespace nuvsec
