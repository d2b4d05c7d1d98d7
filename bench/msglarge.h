// The large-message part of the message-file benchmark: one message of
// 283 MB and one of 1 GB, each carrying one attachment of most of its size,
// exported from a Maildir (and the smaller one from a data file) to a message
// file, plain and through the compressed copy. Each export runs in a child
// process of its own, whose wall time and peak resident memory are printed.
#pragma once

namespace msgbench {

/// msgbench --large [work directory]: makes the messages once (kept in the
/// work directory for later runs) and measures every export.
int largeMessages(int argc, char **argv);

/// The child: msgbench --large-child <maildir|datafile> <store path>
/// <plain|compressed> <output>. Exports the store's only message.
int largeChild(int argc, char **argv);

}  // namespace msgbench
