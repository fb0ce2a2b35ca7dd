#pragma once

#include "platform/DeviceInfoSource.h"

#include <QString>

#include <functional>

namespace brimble {

// The machine's information on Linux: the "pretty" host name the user gave the
// computer (PRETTY_HOSTNAME in /etc/machine-info, which systemd-hostnamed serves),
// else the host name; and the model from the firmware tables
// (/sys/class/dmi/id: sys_vendor, product_name, product_version).
class LinuxDeviceInfoSource final : public DeviceInfoSource {
public:
    using HostNameReader = std::function<QString()>;

    // rootDirectory lets tests supply their own /etc and /sys.
    explicit LinuxDeviceInfoSource(QString rootDirectory = QStringLiteral("/"), HostNameReader hostName = {});

    QCoro::Task<MachineInfo> machineInfo() override;

    // The value of PRETTY_HOSTNAME in a machine-info text (shell-style quoting), or
    // empty when it is not set.
    static QString prettyHostNameFrom(const QString &machineInfoText);
    // "vendor product version" without blanks, firmware placeholders and repeats.
    static QString modelFrom(const QString &vendor, const QString &product, const QString &version);

private:
    QString readFile(const QString &relativePath) const;

    QString _root;
    HostNameReader _hostName;
};

} // namespace brimble
