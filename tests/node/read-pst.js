// Reads a personal folder file with pst-extractor and prints what it found as
// JSON: the folder tree (path joined by "/", from the root folder's
// children) with each folder's messages: class, subject, body, recipients
// and attachments (name and size).
'use strict';
const { PSTFile } = require('pst-extractor');

function messagesOf(folder) {
  const out = [];
  if (folder.contentCount <= 0) return out;
  for (let item = folder.getNextChild(); item; item = folder.getNextChild()) {
    const recipients = [];
    for (let i = 0; i < item.numberOfRecipients; i++) {
      const r = item.getRecipient(i);
      if (r) recipients.push({ name: r.displayName, email: r.emailAddress, type: r.recipientType });
    }
    const attachments = [];
    for (let i = 0; i < item.numberOfAttachments; i++) {
      const a = item.getAttachment(i);
      attachments.push({ name: a.longFilename || a.filename, size: a.filesize });
    }
    out.push({ messageClass: item.messageClass, subject: item.subject, body: item.body, recipients, attachments });
  }
  return out;
}

function walk(folder, path, folders) {
  if (path !== null) folders[path] = { messages: messagesOf(folder), contentCount: folder.contentCount };
  if (folder.hasSubfolders) {
    for (const child of folder.getSubFolders()) {
      walk(child, path === null ? child.displayName : path + '/' + child.displayName, folders);
    }
  }
}

const file = new PSTFile(process.argv[2]);
const folders = {};
walk(file.getRootFolder(), null, folders);
process.stdout.write(JSON.stringify({ store: file.getMessageStore().displayName, folders }) + '\n');
