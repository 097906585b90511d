// Placeholder until the download worker lands.
#include "update/download_worker.h"
HRESULT TUpdateService::QueryInterface(REFIID, void** ppv) { *ppv = nullptr; return E_NOINTERFACE; }
ULONG TUpdateService::AddRef() { return ++FRefCount; }
ULONG TUpdateService::Release() { LONG n = --FRefCount; if (n == 0) delete this; return n; }
HRESULT TUpdateService::OnStartBinding(DWORD, IBinding*) { return S_OK; }
HRESULT TUpdateService::GetPriority(LONG*) { return S_OK; }
HRESULT TUpdateService::OnLowResource(DWORD) { return S_OK; }
HRESULT TUpdateService::OnProgress(ULONG, ULONG, ULONG, LPCWSTR) { return S_OK; }
HRESULT TUpdateService::OnStopBinding(HRESULT, LPCWSTR) { return S_OK; }
HRESULT TUpdateService::GetBindInfo(DWORD*, BINDINFO*) { return S_OK; }
HRESULT TUpdateService::OnDataAvailable(DWORD, DWORD, FORMATETC*, STGMEDIUM*) { return S_OK; }
HRESULT TUpdateService::OnObjectAvailable(REFIID, IUnknown*) { return S_OK; }
void TThreadUpdate::Execute() {}
void TThreadUpdate::Finalizar() {}
std::wstring UrlAtualizacoes() { return L""; }
