#pragma once

#include <QCoroTask>
#include <QString>

namespace brimble {

// What the platform says about this machine, unedited.
struct MachineInfo {
    QString computerName;    // the name the user gave the computer, as stored (may be blank)
    QString modelIdentifier; // the maker's model of the machine (may be blank)
};

// Reads the machine's information; throws when the platform cannot answer.
class DeviceInfoSource {
public:
    virtual ~DeviceInfoSource() = default;
    virtual QCoro::Task<MachineInfo> machineInfo() = 0;
};

} // namespace brimble
