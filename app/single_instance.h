#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace zandrel {

// One running window per user and display: two instances would both change the adapter, and the
// second's DHCP server would find the port taken. The first start holds a lock file in the runtime
// folder and listens on a local socket beside it; a later start finds the lock, asks the first over the
// socket to come to the front, and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `folder`: where the lock and the socket live (the user's runtime folder); `key`: names the display.
    SingleInstance(const QString& folder, const QString& key);
    ~SingleInstance() override;

    // True when this process is the first: it then answers later starts with another_start.
    bool claim();
    // Asks the instance that holds the lock to come to the front; true once it has the request.
    bool call_first();

    // The runtime folder of the user and a key for the display the program runs on.
    static QString runtime_folder();
    static QString display_key();

signals:
    void another_start();

private:
    QString socket_name;
    QLockFile lock;
    QLocalServer server;
};

} // namespace zandrel
