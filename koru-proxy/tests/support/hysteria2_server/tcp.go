// TCP requests: 0x401, the address, padding; answered with a status, a
// message and padding, then the stream and a TCP connection to a loopback
// address carry the bytes both ways.
package main

import (
	"bufio"
	"bytes"
	"flag"
	"io"
	"net"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/quicvarint"
)

var tcpSink = flag.String("tcp-sink", "",
	"a TCP request for this address is answered and its stream then never read; its end (the client's reset) is an event")

var tcpSlowRead = flag.Duration("tcp-slow-read", 0,
	"read each TCP stream 16 KiB at a time, resting this long after each read")

// slowReader hands on at most 16 KiB a read and rests after each.
type slowReader struct {
	r     io.Reader
	pause time.Duration
}

func (s slowReader) Read(p []byte) (int, error) {
	if len(p) > 16384 {
		p = p[:16384]
	}
	n, err := s.r.Read(p)
	time.Sleep(s.pause)
	return n, err
}

var tcpFault = flag.String("tcp-fault", "",
	"TCP response fault: status (status 2), huge-message or huge-padding (a length of 2^31), truncated (the status alone, then the end)")

// The faulty answer of -tcp-fault, or nil.
func faultyResponse() []byte {
	var b bytes.Buffer
	switch *tcpFault {
	case "status":
		return tcpResponse(2, "what status")
	case "huge-message":
		b.WriteByte(0)
		quicvarint.Write(&b, 1<<31)
	case "huge-padding":
		b.WriteByte(0)
		quicvarint.Write(&b, 0)
		quicvarint.Write(&b, 1<<31)
	case "truncated":
		b.WriteByte(0)
	default:
		return nil
	}
	return b.Bytes()
}

func loopbackTarget(addr string) bool {
	host, _, err := net.SplitHostPort(addr)
	if err != nil {
		return false
	}
	if host == "localhost" {
		return true
	}
	ip := net.ParseIP(host)
	return ip != nil && ip.IsLoopback()
}

func tcpResponse(status byte, message string) []byte {
	var b bytes.Buffer
	b.WriteByte(status)
	quicvarint.Write(&b, uint64(len(message)))
	b.WriteString(message)
	// Some padding, which the client skips.
	quicvarint.Write(&b, 7)
	b.WriteString("padding")
	return b.Bytes()
}

func serveTCP(s quic.Stream) {
	r := bufio.NewReader(s)
	typ, err := quicvarint.Read(r)
	if err != nil || typ != 0x401 {
		s.CancelRead(1)
		s.CancelWrite(1)
		return
	}
	n, err := quicvarint.Read(r)
	if err != nil || n == 0 || n > 2048 {
		s.CancelWrite(1)
		return
	}
	addr := make([]byte, n)
	if _, err := io.ReadFull(r, addr); err != nil {
		return
	}
	pad, err := quicvarint.Read(r)
	if err != nil || pad > 4096 {
		return
	}
	if _, err := io.CopyN(io.Discard, r, int64(pad)); err != nil {
		return
	}
	if *tcpSink != "" && string(addr) == *tcpSink {
		s.Write(tcpResponse(0, ""))
		<-s.Context().Done()
		logEvent("unread stream %d ended", s.StreamID())
		return
	}
	if bad := faultyResponse(); bad != nil {
		s.Write(bad)
		s.Close()
		return
	}
	if !loopbackTarget(string(addr)) {
		s.Write(tcpResponse(1, "only loopback targets"))
		s.Close()
		return
	}
	c, err := net.Dial("tcp", string(addr))
	if err != nil {
		s.Write(tcpResponse(1, err.Error()))
		s.Close()
		return
	}
	defer c.Close()
	if _, err := s.Write(tcpResponse(0, "")); err != nil {
		return
	}
	var in io.Reader = r
	if *tcpSlowRead > 0 {
		in = slowReader{r, *tcpSlowRead}
	}
	done := make(chan struct{})
	go func() {
		io.Copy(c, in)
		c.(*net.TCPConn).CloseWrite()
		close(done)
	}()
	if _, err := io.Copy(s, c); err != nil {
		s.CancelWrite(1)
	} else {
		s.Close()
	}
	<-done
}
