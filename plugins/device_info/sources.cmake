# The machine's name and model on Linux.
target_sources(BrimblePlugins PRIVATE device_info/LinuxDeviceInfoSource.cpp device_info/LinuxDeviceInfoSource.h)
