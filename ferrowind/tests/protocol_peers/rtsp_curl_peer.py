"""RTSP requests through libcurl's own RTSP client, as an independent Digest client.

Usage: rtsp_curl_peer.py PORT METHOD [USER:PASSWORD]

The curl command line offers only OPTIONS for rtsp:// URLs, so the library is driven
through ctypes. With credentials, curl answers a 401 challenge with its Digest response and
repeats the request. Prints the status code of the final reply.
"""
import ctypes
import sys

CURLOPT_TIMEOUT = 13
CURLOPT_HTTPAUTH = 107
CURLOPT_RTSP_REQUEST = 189
CURLOPT_URL = 10002
CURLOPT_USERPWD = 10005
CURLOPT_RTSP_SESSION_ID = 10190
CURLOPT_RTSP_STREAM_URI = 10191
CURLOPT_RTSP_TRANSPORT = 10192
CURLINFO_RESPONSE_CODE = 0x200002
CURLAUTH_DIGEST = 2

REQUESTS = {
    "OPTIONS": 1, "DESCRIBE": 2, "ANNOUNCE": 3, "SETUP": 4, "TEARDOWN": 7,
    "GET_PARAMETER": 8, "SET_PARAMETER": 9, "RECORD": 10,
}


def main():
    port, method = int(sys.argv[1]), sys.argv[2]
    credentials = sys.argv[3] if len(sys.argv) > 3 else None
    curl = ctypes.CDLL("libcurl.so.4")
    curl.curl_easy_init.restype = ctypes.c_void_p
    curl.curl_easy_setopt.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    curl.curl_easy_perform.argtypes = [ctypes.c_void_p]
    curl.curl_easy_getinfo.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    curl.curl_easy_strerror.restype = ctypes.c_char_p
    handle = curl.curl_easy_init()
    keep = []

    def text(option, value):
        buf = ctypes.c_char_p(value.encode())
        keep.append(buf)
        curl.curl_easy_setopt(handle, option, buf)

    def number(option, value):
        curl.curl_easy_setopt(handle, option, ctypes.c_void_p(value))

    url = f"rtsp://127.0.0.1:{port}/stream"
    text(CURLOPT_URL, url)
    text(CURLOPT_RTSP_STREAM_URI, url)
    number(CURLOPT_RTSP_REQUEST, REQUESTS[method])
    number(CURLOPT_TIMEOUT, 10)
    if method not in ("OPTIONS", "DESCRIBE", "SETUP"):
        text(CURLOPT_RTSP_SESSION_ID, "1")
    if method == "SETUP":
        text(CURLOPT_RTSP_TRANSPORT, "RTP/AVP/UDP;unicast;client_port=6000-6001")
    if credentials:
        text(CURLOPT_USERPWD, credentials)
        number(CURLOPT_HTTPAUTH, CURLAUTH_DIGEST)
    result = curl.curl_easy_perform(handle)
    if result != 0:
        print("curl error:", curl.curl_easy_strerror(result).decode(), file=sys.stderr)
        sys.exit(1)
    code = ctypes.c_long(0)
    curl.curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, ctypes.byref(code))
    print(code.value)


if __name__ == "__main__":
    main()
