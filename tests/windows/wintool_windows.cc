// A console helper for the Wine end-to-end test, for what the Linux side
// cannot do itself in a Wine prefix:
//
//   vp-wintool import-ca FILE.pem   adds the certificate to LocalMachine
//                                   "Root", the store Schannel trusts
//   vp-wintool pipe NAME            connects to \\.\pipe\NAME, writes all of
//                                   standard input to it, then copies what
//                                   the server sends to standard output
//                                   until it closes the pipe
//   vp-wintool http NAME            the same for one HTTP exchange: stops
//                                   once the answer's Content-Length bytes
//                                   are in, the pipe left open or not
//   vp-wintool alive PID            exit code 0 when a process with that
//                                   ID runs, 3 when none does
//
// Exit code 0 on success, 1 with the reason on standard error otherwise.
#include <windows.h>
// After windows.h, which it builds on.
#include <wincrypt.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "vp-wintool: %s failed: error %lu\n", what, ::GetLastError());
  return 1;
}

// Whether `got` holds a whole HTTP answer with a Content-Length.
bool HttpComplete(const std::string& got) {
  size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = got.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  return got.size() >= end + 4 + length;
}

bool ReadAll(HANDLE h, std::string& out, bool http = false) {
  char buf[65536];
  for (;;) {
    if (http && HttpComplete(out)) return true;
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = ::GetLastError();
      return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_HANDLE_EOF;
    }
    if (n == 0) return true;
    out.append(buf, n);
  }
}

bool WriteAll(HANDLE h, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr))
      return false;
    done += n;
  }
  return true;
}

int ImportCa(const wchar_t* path) {
  HANDLE f = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail("opening the certificate");
  std::string pem;
  bool read = ReadAll(f, pem);
  ::CloseHandle(f);
  if (!read) return Fail("reading the certificate");
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr))
    return Fail("decoding the certificate");
  std::vector<BYTE> der(size);
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr))
    return Fail("decoding the certificate");
  HCERTSTORE root =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (root == nullptr) return Fail("opening LocalMachine Root");
  BOOL added = ::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  DWORD err = ::GetLastError();
  // Closing writes the store back, where the chain engine reads it.
  ::CertCloseStore(root, 0);
  ::SetLastError(err);
  return added ? 0 : Fail("adding the certificate");
}

int Pipe(const wchar_t* name, bool http) {
  std::wstring path = std::wstring(L"\\\\.\\pipe\\") + name;
  HANDLE p = INVALID_HANDLE_VALUE;
  // A busy pipe (every instance taken) is waited for, at most 10 s.
  for (int tries = 0; tries < 2; ++tries) {
    p = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                      nullptr);
    if (p != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY) break;
    ::WaitNamedPipeW(path.c_str(), 10000);
  }
  if (p == INVALID_HANDLE_VALUE) return Fail("connecting to the pipe");
  std::string request;
  if (!ReadAll(::GetStdHandle(STD_INPUT_HANDLE), request)) return Fail("reading standard input");
  if (!WriteAll(p, request)) return Fail("writing to the pipe");
  std::string answer;
  bool read = ReadAll(p, answer, http);
  ::CloseHandle(p);
  if (!read) return Fail("reading from the pipe");
  if (!WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), answer)) return Fail("writing standard output");
  return 0;
}

int Alive(const wchar_t* pid) {
  wchar_t* end = nullptr;
  unsigned long id = std::wcstoul(pid, &end, 10);
  if (end == pid || *end != L'\0') {
    std::fprintf(stderr, "vp-wintool: not a process ID\n");
    return 1;
  }
  HANDLE p = ::OpenProcess(SYNCHRONIZE, FALSE, id);
  if (p == nullptr) return ::GetLastError() == ERROR_INVALID_PARAMETER ? 3 : Fail("OpenProcess");
  DWORD waited = ::WaitForSingleObject(p, 0);
  ::CloseHandle(p);
  return waited == WAIT_TIMEOUT ? 0 : 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"import-ca") return ImportCa(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"pipe") return Pipe(argv[2], false);
  if (argc == 3 && std::wstring(argv[1]) == L"http") return Pipe(argv[2], true);
  if (argc == 3 && std::wstring(argv[1]) == L"alive") return Alive(argv[2]);
  std::fprintf(stderr, "usage: vp-wintool import-ca FILE.pem | pipe|http NAME | alive PID\n");
  return 2;
}
