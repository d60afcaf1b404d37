// The SOAP messages of the tuning service as the generated client proxy writes and reads them:
// the exact request bytes, and what it makes of answers (leniencies and strictness).
#include "capture_transport.h"

#include "protocol/hex_text.h"
#include "protocol/maker_constants.h"

#include "soapAuthenticationServiceSoapBindingProxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string soapEncoding = "http://schemas.xmlsoap.org/soap/encoding/";

// Hex items in buffers of their own, as the client builds them.
class Items
{
public:
    explicit Items(const std::vector<std::string>& texts)
    {
        for (const std::string& text : texts)
            pointers.push_back(StrToHexStr(text.c_str()));
        array.__ptr = pointers.data();
        array.__size = static_cast<int>(pointers.size());
    }
    ~Items()
    {
        for (char* p : pointers)
            std::free(p);
    }
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    ArrayOf_USCORExsd_USCOREstring* get() { return &array; }
    std::string Hex(std::size_t i) const { return pointers[i]; }

private:
    std::vector<char*> pointers;
    ArrayOf_USCORExsd_USCOREstring array;
};

std::string Pairs(int count, const std::string& outerType = "xsd:string[]", const std::string& innerType = "xsd:string",
                  const std::string& resultName = "getQuorvelInfoReturn");

// The request document the wire rules prescribe for one operation element.
std::string ExpectedDocument(const std::string& operation, const std::string& content)
{
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    document += "<SOAP-ENV:Envelope";
    document += " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"";
    document += " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\"";
    document += " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
    document += " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
    document += " xmlns:ns2=\"" + std::string(serviceNamespace) + "\">";
    document += "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"" + soapEncoding + "\">";
    document += content.empty() ? "<ns2:" + operation + "></ns2:" + operation + ">"
                                : "<ns2:" + operation + ">" + content + "</ns2:" + operation + ">";
    document += "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return document;
}

std::string ExpectedParams(const Items& items, std::size_t count)
{
    std::string params = "<params xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[" +
                         std::to_string(count) + "]\">";
    for (std::size_t i = 0; i < count; ++i)
        params += "<item>" + items.Hex(i) + "</item>";
    return params + "</params>";
}

// The header lines in their order; the User-Agent is the runtime's and is set by the transport.
void ExpectHeaders(const CapturedRequest& request, const std::string& document)
{
    EXPECT_EQ(request.requestLine, "POST /authws/services/AuthenticationService?wsdl HTTP/1.1");
    ASSERT_EQ(request.headerLines.size(), 7u);
    // Without a TLS runtime the proxy takes every end point for port 80; the HTTPS transport
    // writes the real port into the Host line.
    EXPECT_EQ(request.headerLines[0], "Host: services.norvane.com");
    EXPECT_EQ(request.headerLines[1].rfind("User-Agent: gSOAP/2.", 0), 0u) << request.headerLines[1];
    EXPECT_EQ(request.headerLines[2], "Content-Type: text/xml; charset=utf-8");
    // The runtime ends the body with CR LF and counts it; the transport announces and sends
    // two bytes less.
    EXPECT_EQ(request.headerLines[3], "Content-Length: " + std::to_string(document.size() + 2));
    EXPECT_EQ(request.headerLines[4], "Connection: close");
    EXPECT_EQ(request.headerLines[5], "Authorization: Basic dHVuaW5nQG5vcnZhbmUuY29tOnF1aW50YWxz");
    EXPECT_EQ(request.headerLines[6], "SOAPAction: \"\"");
}

class ProtocolTest : public testing::Test
{
protected:
    void SetUp() override
    {
        InstallCaptureTransport(&proxy, &request, &answer);
        proxy.userid = serviceUserId;
        proxy.passwd = serviceSecret;
    }
    AuthenticationServiceSoapBindingProxy proxy;
    CapturedRequest request;
    std::string answer;
};

TEST_F(ProtocolTest, GetQuorvelInfoRequestBytes)
{
    Items items({"0f8fad5b-d9cb-469f-a165-70867728950e", "66", "2048", "2.0000", "oltp", "32", "64"});
    answer = CannedAnswer(200, ResponseEnvelope("<ns2:getQuorvelInfoResponse><getQuorvelInfoReturn "
                                                "xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[][0]\">"
                                                "</getQuorvelInfoReturn></ns2:getQuorvelInfoResponse>"));
    ns2__getQuorvelInfoResponse response;
    ASSERT_EQ(proxy.getQuorvelInfo(items.get(), response), SOAP_OK);

    const std::string document = ExpectedDocument("getQuorvelInfo", ExpectedParams(items, 7));
    EXPECT_EQ(request.body, document + "\r\n");
    ExpectHeaders(request, document);
    EXPECT_EQ(items.Hex(1), "3636");
    EXPECT_EQ(items.Hex(4), "6F6C7470");
    EXPECT_STREQ(proxy.soap_endpoint, serviceEndpoint);
}

TEST_F(ProtocolTest, ValidateUserRequestBytes)
{
    Items items({"0f8fad5b-d9cb-469f-a165-70867728950e", "tune", "en-us", "tune", "true", "false", "15.4",
                 "Linux", "2", "x86_64", "1", "Intel(R) Xeon(R)", "2.0000", "0", "2048", serviceUserId,
                 serviceSecret, "66", "oltp"});
    answer = CannedAnswer(200, ResponseEnvelope("<ns2:validateUserResponse><validateUserReturn xsi:type=\"xsd:string\">"
                                                "30</validateUserReturn></ns2:validateUserResponse>"));
    char* result = nullptr;
    ASSERT_EQ(proxy.validateUser(items.get(), &result), SOAP_OK);
    EXPECT_STREQ(result, "30");

    const std::string document = ExpectedDocument("validateUser", ExpectedParams(items, 19));
    EXPECT_EQ(request.body, document + "\r\n");
    ExpectHeaders(request, document);
    EXPECT_EQ(items.Hex(1), "74756E65");
    EXPECT_EQ(items.Hex(3), "74756E65");
}

TEST_F(ProtocolTest, GetTuningExtensionsRequestBytes)
{
    Items items({"0f8fad5b-d9cb-469f-a165-70867728950e", "ext/1", "cpus=8", "storage=ssd", "max_connections_now=300"});
    answer = CannedAnswer(200, ResponseEnvelope("<ns2:getTuningExtensionsResponse><getTuningExtensionsReturn "
                                                "xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[][1]\">"
                                                "<item xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[4]\">"
                                                "<item>6A6974</item><item>6F6666</item><item>736574</item><item></item>"
                                                "</item></getTuningExtensionsReturn></ns2:getTuningExtensionsResponse>"));
    ns2__getTuningExtensionsResponse response;
    ASSERT_EQ(proxy.getTuningExtensions(items.get(), response), SOAP_OK);
    ASSERT_NE(response._getTuningExtensionsReturn, nullptr);
    ASSERT_EQ(response._getTuningExtensionsReturn->__size, 1);
    EXPECT_EQ(response._getTuningExtensionsReturn->__ptr[0].__size, 4);

    const std::string document = ExpectedDocument("getTuningExtensions", ExpectedParams(items, 5));
    EXPECT_EQ(request.body, document + "\r\n");
    ExpectHeaders(request, document);
    EXPECT_EQ(items.Hex(1), "6578742F31");

    answer = CannedAnswer(200, ResponseEnvelope(Pairs(0)));
    EXPECT_NE(proxy.getTuningExtensions(items.get(), response), SOAP_OK) << "getQuorvelInfo's answer is no extension";
}

TEST_F(ProtocolTest, TestWebServiceRequestBytes)
{
    answer = CannedAnswer(200, ResponseEnvelope("<ns2:testWebServiceResponse><testWebServiceReturn>ok"
                                                "</testWebServiceReturn></ns2:testWebServiceResponse>"));
    char* result = nullptr;
    ASSERT_EQ(proxy.testWebService(&result), SOAP_OK);
    EXPECT_STREQ(result, "ok");
    const std::string document = ExpectedDocument("testWebService", "");
    EXPECT_EQ(request.body, document + "\r\n");
    ExpectHeaders(request, document);
}

// One buffer given twice must still be written twice in place, never as a multi-reference.
TEST_F(ProtocolTest, SharedItemBufferIsWrittenInPlace)
{
    char tune[] = "74756E65";
    char* pointers[] = {tune, tune};
    ArrayOf_USCORExsd_USCOREstring params;
    params.__ptr = pointers;
    params.__size = 2;
    answer = CannedAnswer(200, ResponseEnvelope("<ns2:validateUserResponse><validateUserReturn>0"
                                                "</validateUserReturn></ns2:validateUserResponse>"));
    char* result = nullptr;
    ASSERT_EQ(proxy.validateUser(&params, &result), SOAP_OK);
    EXPECT_NE(request.body.find("<item>74756E65</item><item>74756E65</item>"), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find("href"), std::string::npos);
    EXPECT_EQ(request.body.find(" id="), std::string::npos);
}

std::string Pairs(int count, const std::string& outerType, const std::string& innerType, const std::string& resultName)
{
    std::string inner = "<" + resultName + " xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"" + outerType + "[" +
                        std::to_string(count) + "]\">";
    for (int i = 0; i < count; ++i)
        inner += "<item xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"" + innerType +
                 "[2]\"><item>6E616D65</item><item>" + std::to_string(30 + i % 10) + "</item></item>";
    return "<ns2:getQuorvelInfoResponse>" + inner + "</" + resultName + "></ns2:getQuorvelInfoResponse>";
}

class DecodingTest : public ProtocolTest
{
protected:
    Items items{{"id", "66", "2048", "2.0000", "oltp", "32", "64"}};
};

TEST_F(DecodingTest, ResultArraysOfAnyLengthAndItemTypeRule)
{
    struct Case
    {
        const char* description;
        std::string body;
        bool succeeds;
        int count;
    };
    const Case cases[] = {
        {"17 pairs", Pairs(17), true, 17},
        {"16 pairs decode (the count is the exchange's rule)", Pairs(16), true, 16},
        {"18 pairs decode", Pairs(18), true, 18},
        {"no pairs", Pairs(0), true, 0},
        {"result under another name", Pairs(17, "xsd:string[]", "xsd:string", "return"), true, 17},
        {"anyType items", Pairs(17, "xsd:anyType", "xsd:anyType"), true, 17},
        {"ur-type items", Pairs(17, "xsd:ur-type", "xsd:ur-type"), true, 17},
        {"inner arrays of xsd:int fail", Pairs(17, "xsd:string[]", "xsd:int"), false, 0},
        {"outer array of xsd:int fails", Pairs(17, "xsd:int", "xsd:string"), false, 0},
    };
    for (const Case& c : cases) {
        answer = CannedAnswer(200, ResponseEnvelope(c.body));
        ns2__getQuorvelInfoResponse response;
        const int error = proxy.getQuorvelInfo(items.get(), response);
        if (!c.succeeds) {
            EXPECT_NE(error, SOAP_OK) << c.description;
            continue;
        }
        ASSERT_EQ(error, SOAP_OK) << c.description;
        ASSERT_NE(response._getQuorvelInfoReturn, nullptr) << c.description;
        EXPECT_EQ(response._getQuorvelInfoReturn->__size, c.count) << c.description;
        if (c.count > 0) {
            EXPECT_EQ(response._getQuorvelInfoReturn->__ptr[0].__size, 2) << c.description;
            EXPECT_STREQ(response._getQuorvelInfoReturn->__ptr[0].__ptr[0], "6E616D65") << c.description;
        }
        proxy.destroy();
    }
}

TEST_F(DecodingTest, ResponseElementOfAnotherNameFails)
{
    struct Case
    {
        const char* description;
        std::string body;
    };
    const Case cases[] = {
        {"another operation's response", "<ns2:validateUserResponse><validateUserReturn>30"
                                         "</validateUserReturn></ns2:validateUserResponse>"},
        {"the right name in another namespace",
         "<x:getQuorvelInfoResponse xmlns:x=\"urn:other\"><getQuorvelInfoReturn xsi:type=\"SOAP-ENC:Array\" "
         "SOAP-ENC:arrayType=\"xsd:string[][0]\"></getQuorvelInfoReturn></x:getQuorvelInfoResponse>"},
    };
    for (const Case& c : cases) {
        answer = CannedAnswer(200, ResponseEnvelope(c.body));
        ns2__getQuorvelInfoResponse response;
        EXPECT_NE(proxy.getQuorvelInfo(items.get(), response), SOAP_OK) << c.description;
    }

    answer = CannedAnswer(200, ResponseEnvelope("<ns2:getQuorvelInfoResponse></ns2:getQuorvelInfoResponse>"));
    char* result = nullptr;
    EXPECT_NE(proxy.validateUser(items.get(), &result), SOAP_OK);
    EXPECT_NE(proxy.testWebService(&result), SOAP_OK);
}

TEST_F(DecodingTest, ResultChildNames)
{
    char* result = nullptr;
    answer = CannedAnswer(200, ResponseEnvelope("<ns2:validateUserResponse><answer>0</answer>"
                                                "</ns2:validateUserResponse>"));
    ASSERT_EQ(proxy.validateUser(items.get(), &result), SOAP_OK);
    EXPECT_STREQ(result, "0") << "validateUser's result is read under any name";

    result = nullptr;
    answer = CannedAnswer(200, ResponseEnvelope("<ns2:testWebServiceResponse><answer>ok</answer>"
                                                "</ns2:testWebServiceResponse>"));
    ASSERT_EQ(proxy.testWebService(&result), SOAP_OK);
    EXPECT_EQ(result, nullptr) << "testWebService's result is read by name only";
}

TEST_F(DecodingTest, FaultAnswerGivesItsText)
{
    answer = CannedAnswer(500, ResponseEnvelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode>"
                                                "<faultstring>usage level must be 33, 66 or 100</faultstring>"
                                                "<faultactor>tuning</faultactor><detail></detail></SOAP-ENV:Fault>"));
    ns2__getQuorvelInfoResponse response;
    EXPECT_NE(proxy.getQuorvelInfo(items.get(), response), SOAP_OK);
    char text[1024];
    proxy.soap_sprint_fault(text, sizeof text);
    EXPECT_NE(std::strstr(text, "usage level must be 33, 66 or 100"), nullptr) << text;
}

TEST_F(DecodingTest, OtherEnvelopeNamespacesAreAccepted)
{
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
                       "xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\" xmlns:n=\"" +
                       std::string(serviceNamespace) +
                       "\"><e:Body><n:validateUserResponse><r xsi:type=\"xsd:string\">2</r></n:validateUserResponse>"
                       "</e:Body></e:Envelope>";
    answer = CannedAnswer(200, body);
    char* result = nullptr;
    ASSERT_EQ(proxy.validateUser(items.get(), &result), SOAP_OK);
    EXPECT_STREQ(result, "2");
}

} // namespace
