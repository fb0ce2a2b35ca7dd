#pragma once

#include "platform/DeviceInfoSource.h"

#include <QString>

#include <chrono>
#include <functional>

namespace brimble {

// The machine's information on Linux: the "pretty" host name the user gave the
// computer (PRETTY_HOSTNAME in /etc/machine-info, which systemd-hostnamed serves),
// else the host name; and the model from the firmware tables
// (/sys/class/dmi/id: sys_vendor, product_name, product_version); and the user's name
// from the account database (the full name of the GECOS field, else the login name).
class LinuxDeviceInfoSource final : public DeviceInfoSource {
public:
    using HostNameReader = std::function<QString()>;
    // The account of the user running the app, as the account database has it.
    struct Account {
        QString login;
        QString gecos;
    };
    // May block (the account database can be a directory server): it runs off the GUI
    // thread, bounded by kAccountLookupLimit.
    using AccountReader = std::function<Account()>;
    static constexpr std::chrono::milliseconds kAccountLookupLimit{2000};

    // rootDirectory lets tests supply their own /etc and /sys.
    explicit LinuxDeviceInfoSource(QString rootDirectory = QStringLiteral("/"), HostNameReader hostName = {},
                                   AccountReader account = {});

    QCoro::Task<MachineInfo> machineInfo() override;

    // The value of PRETTY_HOSTNAME in a machine-info text (shell-style quoting), or
    // empty when it is not set.
    static QString prettyHostNameFrom(const QString &machineInfoText);
    // "vendor product version" without blanks, firmware placeholders and repeats.
    static QString modelFrom(const QString &vendor, const QString &product, const QString &version);
    // The user's name from an account: the full name (the GECOS field up to its first
    // comma, with "&" standing for the login name capitalised, as finger reads it) when
    // it is not blank, else the login name.
    static QString userNameFrom(const Account &account);

private:
    QString readFile(const QString &relativePath) const;

    QString _root;
    HostNameReader _hostName;
    AccountReader _account;
};

} // namespace brimble
