// A small ICA host for the tests: loads a driver module, opens its channels by name,
// delivers server bytes through the registered data hooks, polls, and records every
// packet the driver writes, the driver calls it makes and the host memory it holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "icahost.h"

namespace icatest {

using Bytes = std::vector<uint8_t>;

struct Packet {
    uint16_t channel = 0;  // from the header procedure
    Bytes bytes;           // the payload appended after the header
};

enum class Proc { Reserve, Header, Append, Write };

class TestHost {
public:
    explicit TestHost(const std::string& modulePath);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    const ICA_VD_ENTRIES* Entries() const { return m_entries; }
    void* Module() const { return m_module; }
    const std::string& LoadError() const { return m_loadError; }

    // Settings, before Open.
    std::map<std::string, uint16_t> channelNumbers{{"ZAREL04", 3}, {"ZARELD4", 5}};
    std::map<std::string, int> openErrors;  // by channel name
    std::map<uint16_t, int> hookErrors;     // by channel number
    uint16_t maxWriteSize = 2048;

    // Makes the next call of that procedure fail with the code.
    void FailNext(Proc proc, int code);

    int Open();
    int Close();
    int Poll();
    bool IsOpen() const { return m_open; }

    // Delivers the bytes on the named channel in packets of at most packetSize bytes.
    void Deliver(const std::string& channel, const Bytes& data, size_t packetSize = 0xFFFF);
    void DeliverOn(uint16_t channel, const Bytes& data, size_t packetSize = 0xFFFF);

    VD vd{};
    VDOPEN vdOpen{};
    uint16_t openSize = 0;

    std::vector<Packet> Packets();
    // The payloads of one channel, joined in the order written.
    Bytes Stream(uint16_t channel);
    std::vector<std::string> OpenedNames();
    std::vector<uint16_t> HookedChannels();
    std::vector<std::string> Violations();  // protocol errors the host saw
    std::vector<std::string> Events();      // "free <size>" and events of others, in order
    void AddEvent(const std::string& what);

    // Host memory.
    size_t LiveAllocations();
    std::vector<size_t> LiveSizes();  // sorted
    size_t Mallocs();
    size_t Frees();
    size_t FreesOfSize(size_t size);

    // Called through the static procedures.
    int CallWd(PVD vd, uint16_t function, void* query, uint16_t* size);
    void* Malloc(size_t size);
    void Free(void* p);
    int Reserve(uint16_t length);
    int AppendHeader(uint16_t channel, uint16_t length);
    int Append(const uint8_t* data, uint16_t length);
    int Write();

private:
    bool TakeFailure(Proc proc, int* code);
    void Violation(const std::string& what);

    void* m_module = nullptr;
    const ICA_VD_ENTRIES* m_entries = nullptr;
    std::string m_loadError;
    bool m_open = false;

    std::mutex m_lock;  // memory and events may be touched from the driver's threads
    std::map<void*, size_t> m_live;
    size_t m_mallocs = 0;
    size_t m_frees = 0;
    std::map<size_t, size_t> m_freesBySize;
    std::vector<std::string> m_events;

    std::vector<std::string> m_violations;
    std::vector<std::string> m_opened;
    std::map<uint16_t, std::pair<PICA_DATA_HOOK, void*>> m_hooks;
    std::map<Proc, std::vector<int>> m_failures;
    std::vector<Packet> m_packets;

    // The packet being built.
    bool m_reserved = false;
    bool m_headed = false;
    uint16_t m_reservedLength = 0;
    Packet m_current;
    size_t m_expected = 0;
};

// The host whose procedures are live (one at a time).
TestHost* CurrentHost();

}  // namespace icatest
