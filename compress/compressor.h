// Attachment compression: replaces every attachment of one mail item by a
// ZIP archive that holds the attachment's file, one archive per attachment.
#pragma once

#include "compress/packer.h"
#include "store/store.h"

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace compress {

/// The most attachments one item may have; an item with more is refused
/// whole and left as it is.
constexpr int kMaxAttachments = 100;

/// The path of the archive that replaces the file at `path`: the path
/// without the last three characters of its file name, followed by "zip"
/// (report.doc -> report.zip, a.docx -> a.dzip, README -> REAzip). A file
/// name shorter than three characters is dropped whole (ab -> zip), so the
/// archive stays in the file's directory.
QString archivePathFor(const QString &path);

/// The entry name under which the file at `path` is stored in its archive:
/// its full path without the leading "/".
QString entryNameFor(const QString &path);

/// Compresses the attachments of mail items. Holds `filecompresso`, the
/// path of the file that took the place of the last attachment handled.
class AttachmentCompressor {
public:
    /// `pumpEvents` lets the window work meanwhile (the application passes
    /// the run's pumpEvents(), which lets a waiting window at the store); it
    /// is called after each attachment in every pass and while an archive
    /// is written. `packer` writes the archives; libzip when null.
    explicit AttachmentCompressor(std::function<void()> pumpEvents, std::unique_ptr<Packer> packer = {});
    ~AttachmentCompressor();
    AttachmentCompressor(const AttachmentCompressor &) = delete;
    AttachmentCompressor &operator=(const AttachmentCompressor &) = delete;

    /// Replaces every attachment of `oggetto` by an archive of its own, in
    /// the same order; an attachment whose file name ends in "zip" is put
    /// back as it is, and one that cannot be packed is put back unpacked.
    /// The item is not saved: that is the caller's part. Several threads
    /// may compress different items at once (the writers of a run): the
    /// pump function is then called on those threads too, and a packer
    /// given by the caller is used by one thread at a time.
    ///
    /// An item without attachments is left untouched. Any failure (an
    /// attachment that cannot be written out, the packer, the store, more
    /// than kMaxAttachments attachments) throws store::Error and leaves the
    /// item with the attachments it had, in their order. The temporary files
    /// live in a private directory (mode 0700) under the system temporary
    /// directory, one numbered directory inside it per attachment, and are
    /// gone when the call returns, however it returns. The emptied
    /// directories serve the compressor's next calls (one set per call at
    /// work at the same time) and go with the compressor; the first call of
    /// a process removes those that killed processes of this user left.
    void comprimiallegati(store::Item &oggetto);

    /// Packs the file at `percorso` into its archive (archivePathFor) and
    /// leaves in `filecompresso` the path of the file to attach: the archive
    /// when it was written, otherwise `percorso` itself. The file itself is
    /// kept. Throws store::Error when the packer fails as a whole.
    void comprimifile(const QString &percorso);

    /// The path of the file that took the place of the last attachment
    /// handled; kept after the call.
    QString filecompresso() const;

private:
    struct Workspace;
    // A private directory that no other call uses now, with at least `levels`
    // numbered directories inside; made when none is free.
    std::unique_ptr<Workspace> takeWorkspace(int levels);
    // Empties the first `levels` numbered directories of `w` and keeps it for
    // the next call; one that cannot be emptied is removed whole.
    void giveBack(std::unique_ptr<Workspace> w, int levels) noexcept;
    // Packs the file at `percorso`; the path of the file to attach.
    QString pack(const QString &percorso);
    void setFilecompresso(const QString &path);

    std::function<void()> pumpEvents_;
    std::unique_ptr<Packer> packer_;
    bool ownPacker_;            // libzip, which packs on several threads at once
    std::mutex packerMutex_;    // one thread at a time in a packer given by the caller
    mutable std::mutex lastMutex_;
    QString filecompresso_;
    std::mutex workspacesMutex_;
    std::vector<std::unique_ptr<Workspace>> freeWorkspaces_;
};

}  // namespace compress
