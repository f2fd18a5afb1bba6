/*
 * Registers the page's own URL scheme and answers its requests from a folder of files.
 * findPageRoot locates the folder holding index.html; PageSchemeHandler keeps that folder and, for
 * each GET to the page host, lets resolveAsset map the decoded path to a file through a callback
 * that probes the folder. It then replies with the file's bytes and a content type sniffed from
 * them.
 */
#include "shell/scheme_handler.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQueue>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell/assets.h"

namespace quillan {

void registerPageScheme() {
  QWebEngineUrlScheme scheme(kPageScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

PageSchemeHandler::PageSchemeHandler(QString root, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), root_(std::move(root)) {}

QString findPageRoot(const QString& base) {
  QQueue<QString> queue;
  queue.enqueue(base);
  while (!queue.isEmpty()) {
    QString dir = queue.dequeue();
    if (QFileInfo(dir + "/index.html").isFile()) return dir;
    // Breadth first with name-sorted subfolders: a shallower index.html always wins, and among
    // folders at one depth the alphabetically first wins.
    const auto subdirs = QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& s : subdirs) queue.enqueue(dir + "/" + s);
  }
  // With no index.html anywhere below, base itself is returned.
  return base;
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != kPageHost) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QString root = root_;
  // Tells resolveAsset what a relative path is on disk; an empty path stands for the root itself.
  auto kind = [&root](const std::string& rel) {
    QFileInfo info(rel.empty() ? root : root + "/" + QString::fromStdString(rel));
    if (!info.exists()) return EntryKind::Missing;
    return info.isDir() ? EntryKind::Directory : EntryKind::File;
  };
  AssetAnswer answer = resolveAsset(url.path(QUrl::FullyDecoded).toStdString(), kind);
  if (answer.status == 404) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // Any status other than 200 or 404 becomes a generic failure.
  if (answer.status != 200) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  QFile file(root + "/" + QString::fromStdString(answer.file));
  if (!file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // Resource files are memory-mapped views of the executable; copying keeps the job simple.
  QByteArray data = file.readAll();
  // Only the first 512 bytes are offered for sniffing the type.
  std::string type = contentTypeFor(answer.file, std::string_view(data.constData(), static_cast<std::size_t>(std::min<qsizetype>(data.size(), 512))));
  // Parented to the job, so the buffer is freed along with it.
  auto* buffer = new QBuffer(job);
  buffer->setData(data);
  buffer->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(type), buffer);
}

}  // namespace quillan
