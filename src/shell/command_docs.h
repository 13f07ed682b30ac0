// The part of the command reference that the command table knows (run mode,
// states, arguments), written between markers in the document so that the
// hand-written text around each block stays as it is and cannot drift from
// the table:
//
//   ### `name`
//   <!-- generated: begin name -->
//   ...
//   <!-- generated: end -->
#pragma once

#ifndef NUVRA_BUILDING_SHELL
#error "shell/command_docs.h is private to nuvra_shell"
#endif

#include <string>
#include <string_view>
#include <vector>

#include "shell/command_table.h"

namespace nuvra::shell {

// What goes between the markers of one command's section, ending in a newline.
std::string command_doc_block(const CommandSpec& command);

struct CommandDocs {
  std::string text;                   // the document with every block as the table gives it
  std::vector<std::string> problems;  // each difference found, one sentence each
  bool fixable = true;                // false when `text` still needs a hand-written change
};

// Reads a document of one section per command. A stale block is rewritten and
// a command without a section gets one at the end; a section of a name the
// table lacks, a name given two sections, a block under another command's
// heading or a block never closed are left for the writer.
CommandDocs refresh_command_docs(std::string_view document, const std::vector<CommandSpec>& table);

}  // namespace nuvra::shell
