/* The meeting point of a virtual driver and the ICA host that loads it: the records the
 * two exchange, the host's driver call, output-buffer procedures and memory functions,
 * and the driver's entry table returned by its factory. Little-endian, natural alignment. */
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results. 0 is success; any other value is an error code. */
#define ICA_STATUS_SUCCESS 0
#define ICA_STATUS_NO_DATA 21   /* poll: nothing to send */
#define ICA_STATUS_NO_OUTBUF 30 /* poll: no output buffer now, poll again */
#define ICA_ERROR_INVALID_PARAMETER 1001
#define ICA_ERROR_BUFFER_TOO_SMALL 1004
#define ICA_ERROR_ALREADY_OPEN 1011
#define ICA_ERROR_NO_MEMORY 1020

/* Functions of the driver call. */
#define ICA_WDFN_QUERY_INFORMATION 6
#define ICA_WDFN_SET_INFORMATION 7

/* Information classes. */
#define ICA_INFO_LAST_ERROR 0
#define ICA_INFO_WRITE_HOOK 10
#define ICA_INFO_OPEN_CHANNEL 33

#define ICA_MODULE_CLASS_VD 3
#define ICA_MODULE_INFO_SIZE 50
#define ICA_LAST_ERROR_SIZE 260
#define ICA_VC_HEADER_SIZE 4 /* what the header procedure adds to a packet */

/* The driver's record, owned by the host. */
typedef struct ICA_VD {
    uint32_t ChannelMask; /* 0: the mask built by the driver's open */
    uint32_t Reserved1[3];
    uint32_t LastError; /* 16 */
    uint32_t Reserved2;
    void* pPrivate; /* 24: the driver's private data */
} VD, *PVD;

/* The open record. */
typedef struct ICA_VDOPEN {
    void* Reserved[2];
    uint32_t ChannelMask; /* 16: bit n set for each opened channel n */
    uint32_t Reserved2;
} VDOPEN, *PVDOPEN;

/* An information request: the buffer and its byte count. */
typedef struct ICA_DLLINFO {
    void* pBuffer;      /* 0 */
    uint16_t ByteCount; /* 8 */
    uint16_t Reserved[3];
} DLLINFO, *PDLLINFO;

/* The last-error answer. */
typedef struct ICA_VDLASTERROR {
    uint32_t Error;    /* 0 */
    char Message[256]; /* 4 */
} VDLASTERROR, *PVDLASTERROR;

/* The query record of the driver call and of the driver's information entries. */
typedef struct ICA_QUERYINFO {
    uint32_t InfoClass;      /* 0 */
    void* pInfo;             /* 8 */
    uint16_t InfoLength;     /* 16 */
    uint16_t ReturnLength;   /* 18 */
    uint32_t Reserved;
} QUERYINFO, *PQUERYINFO;

/* Opening a virtual channel by name (class ICA_INFO_OPEN_CHANNEL). */
typedef struct ICA_OPENCHANNEL {
    const char* pName; /* 0: NUL-terminated ASCII */
    uint16_t Channel;  /* 8: returned by the host */
    uint16_t Reserved[3];
} OPENCHANNEL, *POPENCHANNEL;

/* Receives the data of a channel; context is the record given at registration. */
typedef void (*PICA_DATA_HOOK)(void* context, uint16_t channel, uint8_t* data, uint16_t length);
/* Output-buffer procedures of the host; 0 is success. */
typedef int (*PICA_OUTBUF_RESERVE)(void* context, uint16_t length);
typedef int (*PICA_OUTBUF_APPEND)(void* context, uint8_t* data, uint16_t length);
typedef int (*PICA_OUTBUF_WRITE)(void* context);
typedef int (*PICA_APPEND_VC_HEADER)(void* context, uint16_t channel, uint16_t length);
typedef void (*PICA_PROC)(void);

/* Registering the data hook of a channel (class ICA_INFO_WRITE_HOOK). */
typedef struct ICA_WRITEHOOK {
    uint16_t Channel;    /* 0 */
    PVD pVd;             /* 8 */
    PICA_DATA_HOOK pProc; /* 16 */
    /* returned by the host: */
    void* pWdContext;                      /* 24 */
    PICA_OUTBUF_RESERVE pOutBufReserve;    /* 32 */
    PICA_OUTBUF_APPEND pOutBufAppend;      /* 40 */
    PICA_OUTBUF_WRITE pOutBufWrite;        /* 48 */
    PICA_APPEND_VC_HEADER pAppendVcHeader; /* 56 */
    uint16_t MaxWriteSize;                 /* 64: the most bytes of one packet, header included */
    PICA_PROC pUnused;                     /* 72 */
} WRITEHOOK, *PWRITEHOOK;

/* What the host gives the driver. CallWd: (vd, function, query record, size of the query
 * record). Malloc and Free may be called from any thread. */
typedef struct ICA_HOST_SERVICES {
    uint32_t Size; /* sizeof(ICA_HOST_SERVICES) */
    int (*CallWd)(PVD vd, uint16_t function, void* query, uint16_t* size);
    void* (*Malloc)(size_t size);
    void (*Free)(void* p);
} ICA_HOST_SERVICES;

/* A driver entry: (vd, record, size). The poll entry takes no record. */
typedef int (*PICA_VD_ENTRY)(PVD vd, void* record, uint16_t* size);

typedef struct ICA_VD_ENTRIES {
    uint32_t Size; /* sizeof(ICA_VD_ENTRIES) */
    uint32_t Reserved;
    PICA_VD_ENTRY Open;             /* record: PVDOPEN */
    PICA_VD_ENTRY Close;            /* record: the close record, not read */
    PICA_VD_ENTRY Info;             /* record: PDLLINFO */
    PICA_VD_ENTRY Poll;             /* record: not read */
    PICA_VD_ENTRY QueryInformation; /* record: PQUERYINFO */
    PICA_VD_ENTRY SetInformation;   /* record: PQUERYINFO */
} ICA_VD_ENTRIES;

/* The driver module's one export: takes the host's services, returns the entry table
 * (NULL when the services are missing or incomplete). */
typedef const ICA_VD_ENTRIES* (*PICA_FACTORY)(const ICA_HOST_SERVICES* host);
#define ICA_FACTORY_NAME "CitrixICAFactory"

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(VD) == 32 && offsetof(VD, LastError) == 16 && offsetof(VD, pPrivate) == 24, "VD layout");
static_assert(sizeof(VDOPEN) == 24 && offsetof(VDOPEN, ChannelMask) == 16, "VDOPEN layout");
static_assert(sizeof(DLLINFO) == 16 && offsetof(DLLINFO, ByteCount) == 8, "DLLINFO layout");
static_assert(sizeof(VDLASTERROR) == ICA_LAST_ERROR_SIZE && offsetof(VDLASTERROR, Message) == 4, "VDLASTERROR layout");
static_assert(sizeof(QUERYINFO) == 24 && offsetof(QUERYINFO, pInfo) == 8 && offsetof(QUERYINFO, InfoLength) == 16 &&
                  offsetof(QUERYINFO, ReturnLength) == 18,
              "QUERYINFO layout");
static_assert(sizeof(OPENCHANNEL) == 16 && offsetof(OPENCHANNEL, Channel) == 8, "OPENCHANNEL layout");
static_assert(sizeof(WRITEHOOK) == 80 && offsetof(WRITEHOOK, pVd) == 8 && offsetof(WRITEHOOK, pProc) == 16 &&
                  offsetof(WRITEHOOK, pWdContext) == 24 && offsetof(WRITEHOOK, pOutBufReserve) == 32 &&
                  offsetof(WRITEHOOK, pOutBufAppend) == 40 && offsetof(WRITEHOOK, pOutBufWrite) == 48 &&
                  offsetof(WRITEHOOK, pAppendVcHeader) == 56 && offsetof(WRITEHOOK, MaxWriteSize) == 64 &&
                  offsetof(WRITEHOOK, pUnused) == 72,
              "WRITEHOOK layout");
#endif
