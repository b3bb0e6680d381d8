#pragma once
// The three French PDF reports built from the register: the Article 30
// register of processing activities, the AI Act classification report and
// the DPIA of one entry. Each renders the whole document into `out`.
//
// Rendering blocks for milliseconds: call these on a worker pool.
// Thread-safety: stateless; each call builds its own document.

#include <string>
#include <string_view>
#include <vector>

#include "internal/compliance/entry.h"
#include "internal/compliance/layout.h"

namespace ostrane::compliance {

Error GenerateArticle30(const std::vector<ProcessingEntry>& entries, std::string_view organisation,
                        std::string& out, const ReportContext& rc = {});
Error GenerateAiActReport(const std::vector<ProcessingEntry>& entries,
                          std::string_view organisation, std::string& out,
                          const ReportContext& rc = {});
Error GenerateDPIA(std::string_view organisation, std::string& out, const ProcessingEntry& entry,
                   const ReportContext& rc = {});

// The text colour of a risk level in the AI Act report.
Colour riskColor(std::string_view level);

}  // namespace ostrane::compliance
