#pragma once
// The application's access token from the identity platform (OAuth 2.0
// client credentials): POST "/<tenant>/oauth2/v2.0/token" with the client
// id, the client secret and Graph's default scope, each percent-encoded in
// the form, so no character of a secret can add or change a field. The
// reply's body stays out of the log (its size only). Run once by the
// credentials job, not by the connection.
//
// Threads: one at a time (ODRequest); the test endpoint override is read
// and written under its own mutex.

#include <cstdint>
#include <string>

#include "cloud/od/requests/ODRequest.h"
#include "crypto/Secrets.h"

// The identity platform's host; reached over HTTPS.
inline constexpr char kODIdentityHost[] = "login.microsoftonline.com";
// What an application token is asked for: Graph with the permissions granted.
inline constexpr char kODGraphScope[] = "https://graph.microsoft.com/.default";

// Points the token requests at a double on this machine, over plain HTTP
// ("127.0.0.1:port"); an endpoint that is not a loopback one is refused
// (false, nothing changed). Empty restores the identity host, or the
// debug options' "od_identity_endpoint" when they name one.
bool SetODIdentityEndpointForTesting(const std::string& endpoint);

class ODGetAccessTokenResponse : public ODResponse {
public:
    ODGetAccessTokenResponse() = default;
    // A success without "access_token" fails: an empty token would be
    // stored as a renewal. Without "expires_in" the lifetime is 0.
    explicit ODGetAccessTokenResponse(const HttpServerResponse& reply);

    Secrets::String accessToken;
    // Seconds the token lives.
    int64_t expiresIn = 0;
};

class ODGetAccessTokenRequest final : public ODRequest {
public:
    ODGetAccessTokenRequest();
    HttpRequest BuildHttpRequest(const ODCredentials& credentials) override;
    bool OnResponse(const HttpServerResponse& reply) override;
    void NextPage() override;
    // The identity platform's, whatever Graph endpoint the credentials name.
    Urls BuildUrl(const ODCredentials& credentials) const override;

    // The form body as sent (the caller wipes it).
    static std::string FormBody(const ODCredentials& credentials);

    ODGetAccessTokenResponse response;
};
