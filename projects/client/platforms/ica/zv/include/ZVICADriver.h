// The ICA virtual driver: the entry points the host calls through the kit, and the
// session's objects.
#pragma once
#include <cstdint>
#include <memory>

#include "VCClient.h"
#include "ZVClientConfig.h"
#include "ZVVirtualChannelICA6.h"
#include "icahost.h"

extern std::shared_ptr<_ZV_CLIENT_CONFIG> g_config;
extern QLOGDoc g_pLog;
extern zvlib::VCClient* g_pZVClient;
extern ZVVirtualChannelICA6* g_pVC;      // "ZAREL04", control
extern ZVVirtualChannelICA6* g_pVCData;  // "ZARELD4", data

int DriverOpen(PVD vd, PVDOPEN open, uint16_t* size);
int DriverPoll();
int DriverClose(PVD vd, void* close, uint16_t* size);
int DriverInfo(PVD vd, PDLLINFO info, uint16_t* size);
int DriverQueryInformation(PVD vd, PQUERYINFO query, uint16_t* size);
int DriverSetInformation(PVD vd, PQUERYINFO set, uint16_t* size);
int DriverGetLastError(PVD vd, PVDLASTERROR answer);

void ICADataArrival(void* context, uint16_t channel, uint8_t* data, uint16_t length);

bool OpenClient();
void CloseClient();
void StartLogging(const std::shared_ptr<_ZV_CLIENT_CONFIG>& config);
