// The DXGI debug-message queue (IDXGIInfoQueue and its records), declared
// from the published API: for our own declarations (win_decls.h) and for
// Windows toolchains whose dxgidebug.h lacks it.
#pragma once

// These declarations mirror the binary interface of the DXGI debug queue, which collects messages
// from several producers, each identified by a GUID. A message first passes the storage filters
// and the count limit and is then kept; retrieval filters later decide which of the kept messages
// a reader sees. Both kinds of filter form stacks and use the same filter struct. Enum values,
// field order and method order are all fixed by the system library, so none of them may be changed
// here.
typedef GUID DXGI_DEBUG_ID;
// An ID has meaning only together with its producer, since producers number their messages
// independently. That is why context.cpp pushes its ID filter for the Direct3D 11 producer alone.
typedef int DXGI_INFO_QUEUE_MESSAGE_ID;

typedef enum DXGI_INFO_QUEUE_MESSAGE_CATEGORY {
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY_UNKNOWN = 0,
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY_MISCELLANEOUS = 1,
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY_INITIALIZATION = 2,
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY_CLEANUP = 3,
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY_COMPILATION = 4,
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY_STATE_CREATION = 5,
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY_STATE_SETTING = 6,
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY_STATE_GETTING = 7,
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY_RESOURCE_MANIPULATION = 8,
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY_EXECUTION = 9,
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY_SHADER = 10,
} DXGI_INFO_QUEUE_MESSAGE_CATEGORY;

// Lower values are more serious, so a test for warnings or worse is a comparison with <= 2, not
// >=.
typedef enum DXGI_INFO_QUEUE_MESSAGE_SEVERITY {
    DXGI_INFO_QUEUE_MESSAGE_SEVERITY_CORRUPTION = 0,
    DXGI_INFO_QUEUE_MESSAGE_SEVERITY_ERROR = 1,
    DXGI_INFO_QUEUE_MESSAGE_SEVERITY_WARNING = 2,
    DXGI_INFO_QUEUE_MESSAGE_SEVERITY_INFO = 3,
    DXGI_INFO_QUEUE_MESSAGE_SEVERITY_MESSAGE = 4,
} DXGI_INFO_QUEUE_MESSAGE_SEVERITY;

// A message has variable length: GetMessage writes the description text into the same caller
// buffer, behind this struct. pDescription points into that buffer and is valid only as long as it
// is.
typedef struct DXGI_INFO_QUEUE_MESSAGE {
    DXGI_DEBUG_ID Producer;
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY Category;
    DXGI_INFO_QUEUE_MESSAGE_SEVERITY Severity;
    DXGI_INFO_QUEUE_MESSAGE_ID ID;
    const char *pDescription;
    SIZE_T DescriptionByteLength;
} DXGI_INFO_QUEUE_MESSAGE;

// Each count belongs to the list pointer after it. A count of zero means that the criterion is not
// used, so a caller fills in only the pairs it needs, as context.cpp does with the IDs.
typedef struct DXGI_INFO_QUEUE_FILTER_DESC {
    UINT NumCategories;
    DXGI_INFO_QUEUE_MESSAGE_CATEGORY *pCategoryList;
    UINT NumSeverities;
    DXGI_INFO_QUEUE_MESSAGE_SEVERITY *pSeverityList;
    UINT NumIDs;
    DXGI_INFO_QUEUE_MESSAGE_ID *pIDList;
} DXGI_INFO_QUEUE_FILTER_DESC;

// A message matching the deny list is dropped; an empty allow list does not restrict anything. A
// zeroed struct therefore lets everything through.
typedef struct DXGI_INFO_QUEUE_FILTER {
    DXGI_INFO_QUEUE_FILTER_DESC AllowList;
    DXGI_INFO_QUEUE_FILTER_DESC DenyList;
} DXGI_INFO_QUEUE_FILTER;

// The methods in their published order (the interface's binary layout).
struct IDXGIInfoQueue : public IUnknown {
    // The limit is kept per producer, and UINT64_MAX means no limit.
    virtual HRESULT STDMETHODCALLTYPE SetMessageCountLimit(DXGI_DEBUG_ID Producer,
                                                           UINT64 MessageCountLimit) = 0;
    virtual void STDMETHODCALLTYPE ClearStoredMessages(DXGI_DEBUG_ID Producer) = 0;
    // Meant to be called twice: with a null pMessage it reports the byte length needed, and the
    // second call fills a buffer of that size. Where windows.h defines GetMessage as a macro, this
    // method is renamed along with its callers; the call still works because it goes by position
    // in the interface.
    virtual HRESULT STDMETHODCALLTYPE GetMessage(DXGI_DEBUG_ID Producer, UINT64 MessageIndex,
                                                 DXGI_INFO_QUEUE_MESSAGE *pMessage,
                                                 SIZE_T *pMessageByteLength) = 0;
    // This count, not the total number stored, bounds the MessageIndex that GetMessage accepts:
    // valid indexes run from 0 to one less than it.
    virtual UINT64 STDMETHODCALLTYPE
    GetNumStoredMessagesAllowedByRetrievalFilters(DXGI_DEBUG_ID Producer) = 0;
    virtual UINT64 STDMETHODCALLTYPE GetNumStoredMessages(DXGI_DEBUG_ID Producer) = 0;
    // A value above zero means that messages were lost to the count limit, not to a filter.
    virtual UINT64 STDMETHODCALLTYPE
    GetNumMessagesDiscardedByMessageCountLimit(DXGI_DEBUG_ID Producer) = 0;
    virtual UINT64 STDMETHODCALLTYPE GetMessageCountLimit(DXGI_DEBUG_ID Producer) = 0;
    virtual UINT64 STDMETHODCALLTYPE GetNumMessagesAllowedByStorageFilter(DXGI_DEBUG_ID Producer) = 0;
    virtual UINT64 STDMETHODCALLTYPE GetNumMessagesDeniedByStorageFilter(DXGI_DEBUG_ID Producer) = 0;
    // Adds to the filter on top of the stack, whereas the push methods put a new one above it.
    virtual HRESULT STDMETHODCALLTYPE AddStorageFilterEntries(DXGI_DEBUG_ID Producer,
                                                              DXGI_INFO_QUEUE_FILTER *pFilter) = 0;
    // Uses the same two calls as GetMessage, because the filter's lists follow it in the caller's
    // buffer.
    virtual HRESULT STDMETHODCALLTYPE GetStorageFilter(DXGI_DEBUG_ID Producer,
                                                       DXGI_INFO_QUEUE_FILTER *pFilter,
                                                       SIZE_T *pFilterByteLength) = 0;
    virtual void STDMETHODCALLTYPE ClearStorageFilter(DXGI_DEBUG_ID Producer) = 0;
    virtual HRESULT STDMETHODCALLTYPE PushEmptyStorageFilter(DXGI_DEBUG_ID Producer) = 0;
    virtual HRESULT STDMETHODCALLTYPE PushDenyAllStorageFilter(DXGI_DEBUG_ID Producer) = 0;
    virtual HRESULT STDMETHODCALLTYPE PushCopyOfStorageFilter(DXGI_DEBUG_ID Producer) = 0;
    // The new filter goes on top of this producer's stack and stays in force until it is popped or
    // the stack is cleared.
    virtual HRESULT STDMETHODCALLTYPE PushStorageFilter(DXGI_DEBUG_ID Producer,
                                                        DXGI_INFO_QUEUE_FILTER *pFilter) = 0;
    virtual void STDMETHODCALLTYPE PopStorageFilter(DXGI_DEBUG_ID Producer) = 0;
    virtual UINT STDMETHODCALLTYPE GetStorageFilterStackSize(DXGI_DEBUG_ID Producer) = 0;
    // The retrieval methods mirror the storage ones but only hide messages that are already
    // stored. Removing a retrieval filter makes them visible again, while a message denied by a
    // storage filter is gone for good.
    virtual HRESULT STDMETHODCALLTYPE AddRetrievalFilterEntries(DXGI_DEBUG_ID Producer,
                                                                DXGI_INFO_QUEUE_FILTER *pFilter) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRetrievalFilter(DXGI_DEBUG_ID Producer,
                                                         DXGI_INFO_QUEUE_FILTER *pFilter,
                                                         SIZE_T *pFilterByteLength) = 0;
    virtual void STDMETHODCALLTYPE ClearRetrievalFilter(DXGI_DEBUG_ID Producer) = 0;
    virtual HRESULT STDMETHODCALLTYPE PushEmptyRetrievalFilter(DXGI_DEBUG_ID Producer) = 0;
    virtual HRESULT STDMETHODCALLTYPE PushDenyAllRetrievalFilter(DXGI_DEBUG_ID Producer) = 0;
    virtual HRESULT STDMETHODCALLTYPE PushCopyOfRetrievalFilter(DXGI_DEBUG_ID Producer) = 0;
    virtual HRESULT STDMETHODCALLTYPE PushRetrievalFilter(DXGI_DEBUG_ID Producer,
                                                          DXGI_INFO_QUEUE_FILTER *pFilter) = 0;
    virtual void STDMETHODCALLTYPE PopRetrievalFilter(DXGI_DEBUG_ID Producer) = 0;
    virtual UINT STDMETHODCALLTYPE GetRetrievalFilterStackSize(DXGI_DEBUG_ID Producer) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddMessage(DXGI_DEBUG_ID Producer,
                                                 DXGI_INFO_QUEUE_MESSAGE_CATEGORY Category,
                                                 DXGI_INFO_QUEUE_MESSAGE_SEVERITY Severity,
                                                 DXGI_INFO_QUEUE_MESSAGE_ID ID,
                                                 LPCSTR pDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddApplicationMessage(DXGI_INFO_QUEUE_MESSAGE_SEVERITY Severity,
                                                            LPCSTR pDescription) = 0;
    // The three break settings make the process stop in the debugger when a matching message
    // arrives, so they are of use only with a debugger attached.
    virtual HRESULT STDMETHODCALLTYPE SetBreakOnCategory(DXGI_DEBUG_ID Producer,
                                                         DXGI_INFO_QUEUE_MESSAGE_CATEGORY Category,
                                                         BOOL bEnable) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBreakOnSeverity(DXGI_DEBUG_ID Producer,
                                                         DXGI_INFO_QUEUE_MESSAGE_SEVERITY Severity,
                                                         BOOL bEnable) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetBreakOnID(DXGI_DEBUG_ID Producer,
                                                   DXGI_INFO_QUEUE_MESSAGE_ID ID, BOOL bEnable) = 0;
    virtual BOOL STDMETHODCALLTYPE GetBreakOnCategory(DXGI_DEBUG_ID Producer,
                                                      DXGI_INFO_QUEUE_MESSAGE_CATEGORY Category) = 0;
    virtual BOOL STDMETHODCALLTYPE GetBreakOnSeverity(DXGI_DEBUG_ID Producer,
                                                      DXGI_INFO_QUEUE_MESSAGE_SEVERITY Severity) = 0;
    virtual BOOL STDMETHODCALLTYPE GetBreakOnID(DXGI_DEBUG_ID Producer,
                                                DXGI_INFO_QUEUE_MESSAGE_ID ID) = 0;
    virtual void STDMETHODCALLTYPE SetMuteDebugOutput(DXGI_DEBUG_ID Producer, BOOL bMute) = 0;
    virtual BOOL STDMETHODCALLTYPE GetMuteDebugOutput(DXGI_DEBUG_ID Producer) = 0;
};

#ifdef __CRT_UUID_DECL
// Ties the interface's GUID to its type, so that __uuidof, and through it D3D11_IID and
// IID_PPV_ARGS, work on it. The macro comes from the mingw headers. A wrong digit would still
// compile, but the queue could then not be obtained at run time.
__CRT_UUID_DECL(IDXGIInfoQueue, 0xd67441c7, 0x672a, 0x476f, 0x9e, 0x82, 0xcd, 0x55, 0xb4, 0x49, 0x49,
                0xce)
#endif
