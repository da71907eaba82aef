// A multiplexing server for the client's tests, on loopback only. Each
// carrier starts with the preface (version, protocol, and for version 1 a
// padding flag and length); the protocol byte picks the session. Every
// stream starts with its request (flags, address, port) and is answered by
// one status byte: 1 for a refused destination, else 0 and then
//
//	host "echo": the stream's bytes (or UDP records) come back;
//	host "sink": the bytes are read and dropped;
//	a loopback address: relayed to it over TCP, or UDP for a UDP stream;
//	"_BrutalBwExchange" port 0: reads the client's 8-byte receive rate and
//	answers -brutal-rate, or refuses with -brutal-refuse's text.
//
// A padded preface (version 1, padding flag 1) makes the first 16 frames of
// each direction padded: payload length, padding length (2 bytes each),
// payload, padding.
//
// -commands serves the yamux and h2mux session tests instead (commands.go).
//
// -goaway N makes every yamux session send go-away once it has accepted N
// streams (the Nth is still served, and the open ones go on; hashicorp's
// session resets the streams that arrive after it), and every h2mux
// carrier send GOAWAY with the Nth stream as its last stream id: the open
// streams go on, later ones are ignored, and the carrier closes once its
// streams are done (served by the frame loop of h2frames.go).
//
// Each carrier accepted is logged as "carrier N", N counting from 1.
//
// -plain also serves bare TCP connections on a second address, each as one
// stream (request, status, then as above): the peer a benchmark compares
// multiplexed streams with. With it, h2mux carriers are served by the frame
// loop of h2frames.go instead of Go's HTTP/2 server (the tests keep that).
//
// -misbehave makes an smux carrier send one bad frame instead of serving:
// "syn" (a server-opened stream), "version2" (a frame of version 2) or
// "finpayload" (a FIN carrying a byte, once the client opened a stream);
// and an h2mux carrier, once its SETTINGS went out and the client opened a
// stream: "h2settings" (SETTINGS_ENABLE_PUSH of 2), "h2bigframe" (a DATA
// frame header of 16 MiB - 1), "h2push" (a PUSH_PROMISE, push being off) or
// "h2data0" (DATA on stream 0).
package main

import (
	"crypto/rand"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
	"golang.org/x/net/http2"
)

var (
	refused      = map[string]bool{}
	misbehave    string
	brutalRate   uint64
	brutalRefuse string
	h2Frames     bool
	goAwayAfter  int
	carriers     atomic.Int64
)

// One session kind per protocol byte; each serves the carrier's streams.
var sessions = map[byte]func(net.Conn){
	0: serveSmux,
	1: serveYamux,
	2: serveH2mux,
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to serve on")
	refuse := flag.String("refuse", "", "comma-separated host:port destinations to refuse")
	flag.StringVar(&misbehave, "misbehave", "", "syn, version2 or finpayload")
	commands := flag.Bool("commands", false, "the command mode of the yamux and h2mux session tests")
	flag.Uint64Var(&brutalRate, "brutal-rate", 1<<20, "receive rate the bandwidth exchange answers, bytes/s")
	flag.StringVar(&brutalRefuse, "brutal-refuse", "", "refuse the bandwidth exchange with this text")
	flag.IntVar(&goAwayAfter, "goaway", 0, "a yamux or h2mux session sends go-away after this many streams (0: never)")
	plain := flag.String("plain", "", "also serve bare TCP connections as single streams on this address")
	flag.Parse()
	for _, d := range strings.Split(*refuse, ",") {
		if d != "" {
			refused[d] = true
		}
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Fprintf(os.Stdout, "listening %s\n", ln.Addr())
	if *plain != "" {
		h2Frames = true
		pl, err := net.Listen("tcp", *plain)
		if err != nil {
			log.Fatal(err)
		}
		fmt.Fprintf(os.Stdout, "plain %s\n", pl.Addr())
		go func() {
			for {
				c, err := pl.Accept()
				if err != nil {
					log.Fatal(err)
				}
				go serveStream(c)
			}
		}()
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		if *commands {
			go serveCommands(c)
		} else {
			go serveCarrier(c, sessions)
		}
	}
}

func serveCarrier(raw net.Conn, kinds map[byte]func(net.Conn)) {
	log.Printf("carrier %d", carriers.Add(1))
	carrier := newCarrierConn(raw)
	defer carrier.Close()
	var c net.Conn = carrier
	head := make([]byte, 2)
	if _, err := io.ReadFull(c, head); err != nil {
		return
	}
	if head[0] > 1 {
		log.Printf("preface version %d", head[0])
		return
	}
	if head[0] == 1 {
		flag := make([]byte, 1)
		if _, err := io.ReadFull(c, flag); err != nil {
			return
		}
		if flag[0] == 1 {
			n := make([]byte, 2)
			if _, err := io.ReadFull(c, n); err != nil {
				return
			}
			if _, err := io.CopyN(io.Discard, c, int64(binary.BigEndian.Uint16(n))); err != nil {
				return
			}
			c = &paddedConn{Conn: carrier}
		}
	}
	serve, ok := kinds[head[1]]
	if !ok {
		log.Printf("preface protocol %d", head[1])
		return
	}
	serve(c)
}

func serveSmux(c net.Conn) {
	if misbehave != "" {
		misbehaveSmux(c)
		return
	}
	cfg := smux.DefaultConfig()
	cfg.Version = 1
	s, err := smux.Server(c, cfg)
	if err != nil {
		log.Print(err)
		return
	}
	defer s.Close()
	for {
		st, err := s.AcceptStream()
		if err != nil {
			return
		}
		go serveStream(st)
	}
}

func serveYamux(c net.Conn) {
	s, err := yamux.Server(c, nil)
	if err != nil {
		log.Print(err)
		return
	}
	defer s.Close()
	for accepted := 1; ; accepted++ {
		st, err := s.Accept()
		if err != nil {
			return
		}
		go serveStream(st)
		if accepted == goAwayAfter {
			s.GoAway()
			log.Printf("yamux go-away after %d streams", accepted)
		}
	}
}

// An HTTP/2 request body and its response body as one stream.
type h2Stream struct {
	io.Reader
	w http.ResponseWriter
}

func (s h2Stream) Write(b []byte) (int, error) {
	n, err := s.w.Write(b)
	s.w.(http.Flusher).Flush()
	return n, err
}
func (s h2Stream) Close() error { return nil }

// The server's receive windows are the client's: 4 MiB a stream, 16 MiB
// the connection.
func newH2Server() *http2.Server {
	return &http2.Server{MaxUploadBufferPerStream: 4 << 20, MaxUploadBufferPerConnection: 16 << 20}
}

func serveH2mux(c net.Conn) {
	if strings.HasPrefix(misbehave, "h2") {
		misbehaveH2(c)
		return
	}
	if h2Frames || goAwayAfter > 0 {
		serveH2Frames(c)
		return
	}
	srv := newH2Server()
	srv.ServeConn(c, &http2.ServeConnOpts{Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		w.WriteHeader(http.StatusOK)
		w.(http.Flusher).Flush()
		serveStream(h2Stream{r.Body, w})
	})})
}

func misbehaveSmux(c net.Conn) {
	frame := func(ver, cmd byte, payload []byte, id uint32) []byte {
		b := make([]byte, 8+len(payload))
		b[0], b[1] = ver, cmd
		binary.LittleEndian.PutUint16(b[2:], uint16(len(payload)))
		binary.LittleEndian.PutUint32(b[4:], id)
		copy(b[8:], payload)
		return b
	}
	switch misbehave {
	case "syn":
		c.Write(frame(1, 0, nil, 2))
	case "version2":
		c.Write(frame(2, 2, []byte{0}, 1))
	case "finpayload":
		h := make([]byte, 8)
		if _, err := io.ReadFull(c, h); err != nil {
			return
		}
		c.Write(frame(1, 1, []byte{0}, binary.LittleEndian.Uint32(h[4:])))
	}
	io.Copy(io.Discard, c)
}

func misbehaveH2(c net.Conn) {
	frame := func(typ, flags byte, id uint32, length int, payload []byte) []byte {
		b := []byte{byte(length >> 16), byte(length >> 8), byte(length), typ, flags, 0, 0, 0, 0}
		binary.BigEndian.PutUint32(b[5:], id)
		return append(b, payload...)
	}
	preface := make([]byte, 24)
	if _, err := io.ReadFull(c, preface); err != nil {
		return
	}
	c.Write(frame(4, 0, 0, 0, nil))
	// The client's frames up to its first HEADERS: that stream's id.
	var stream uint32
	for stream == 0 {
		h := make([]byte, 9)
		if _, err := io.ReadFull(c, h); err != nil {
			return
		}
		length := int(h[0])<<16 | int(h[1])<<8 | int(h[2])
		if _, err := io.CopyN(io.Discard, c, int64(length)); err != nil {
			return
		}
		if h[3] == 4 && h[4]&1 == 0 {
			c.Write(frame(4, 1, 0, 0, nil))
		}
		if h[3] == 1 {
			stream = binary.BigEndian.Uint32(h[5:]) & 0x7fffffff
		}
	}
	switch misbehave {
	case "h2settings":
		c.Write(frame(4, 0, 0, 6, []byte{0, 2, 0, 0, 0, 2}))
	case "h2bigframe":
		c.Write(frame(0, 0, stream, 1<<24-1, nil))
	case "h2push":
		c.Write(frame(5, 4, stream, 4, []byte{0, 0, 0, 2}))
	case "h2data0":
		c.Write(frame(0, 0, 0, 1, []byte{'x'}))
	}
	io.Copy(io.Discard, c)
}

func readRequest(r io.Reader) (udp bool, host string, port uint16, err error) {
	b := make([]byte, 3)
	if _, err = io.ReadFull(r, b); err != nil {
		return
	}
	udp = binary.BigEndian.Uint16(b)&1 == 1
	switch b[2] {
	case 1, 4:
		a := make([]byte, map[byte]int{1: 4, 4: 16}[b[2]])
		if _, err = io.ReadFull(r, a); err != nil {
			return
		}
		host = net.IP(a).String()
	case 3:
		n := make([]byte, 1)
		if _, err = io.ReadFull(r, n); err != nil {
			return
		}
		a := make([]byte, n[0])
		if _, err = io.ReadFull(r, a); err != nil {
			return
		}
		host = string(a)
	default:
		err = fmt.Errorf("address type %d", b[2])
		return
	}
	p := make([]byte, 2)
	if _, err = io.ReadFull(r, p); err != nil {
		return
	}
	port = binary.BigEndian.Uint16(p)
	return
}

func serveStream(st io.ReadWriteCloser) {
	defer st.Close()
	udp, host, port, err := readRequest(st)
	if err != nil {
		log.Printf("stream request: %v", err)
		return
	}
	dest := net.JoinHostPort(host, strconv.Itoa(int(port)))
	network := map[bool]string{false: "tcp", true: "udp"}[udp]
	log.Printf("stream %s %s", network, dest)
	if host == "_BrutalBwExchange" && port == 0 && !udp {
		st.Write([]byte{0})
		exchangeBandwidth(st)
		return
	}
	ip := net.ParseIP(host)
	if refused[dest] || (host != "echo" && host != "sink" && (ip == nil || !ip.IsLoopback())) {
		st.Write([]byte{1})
		return
	}
	st.Write([]byte{0})
	switch {
	case host == "sink":
		io.Copy(io.Discard, st)
	case host == "echo" && udp:
		for {
			p, err := readRecord(st)
			if err != nil || writeRecord(st, p) != nil {
				return
			}
		}
	case host == "echo":
		// Every echo, a plain connection's too, copies through one buffer
		// the size of a yamux stream's window: a plain connection must not
		// splice, which no multiplexed stream can, or the two sides would
		// not be served alike.
		io.CopyBuffer(struct{ io.Writer }{st}, struct{ io.Reader }{st}, make([]byte, 256<<10))
	case udp:
		relayUDP(st, dest)
	default:
		relayTCP(st, dest)
	}
}

func readRecord(r io.Reader) ([]byte, error) {
	n := make([]byte, 2)
	if _, err := io.ReadFull(r, n); err != nil {
		return nil, err
	}
	p := make([]byte, binary.BigEndian.Uint16(n))
	_, err := io.ReadFull(r, p)
	return p, err
}

func writeRecord(w io.Writer, p []byte) error {
	b := make([]byte, 2+len(p))
	binary.BigEndian.PutUint16(b, uint16(len(p)))
	copy(b[2:], p)
	_, err := w.Write(b)
	return err
}

func relayTCP(st io.ReadWriteCloser, dest string) {
	c, err := net.Dial("tcp", dest)
	if err != nil {
		return
	}
	defer c.Close()
	var wg sync.WaitGroup
	wg.Add(1)
	go func() {
		defer wg.Done()
		io.Copy(c, st)
		c.(*net.TCPConn).CloseWrite()
	}()
	io.Copy(st, c)
	st.Close()
	wg.Wait()
}

func relayUDP(st io.ReadWriteCloser, dest string) {
	c, err := net.Dial("udp", dest)
	if err != nil {
		return
	}
	defer c.Close()
	go func() {
		buf := make([]byte, 65535)
		for {
			n, err := c.Read(buf)
			if err != nil || writeRecord(st, buf[:n]) != nil {
				st.Close()
				return
			}
		}
	}()
	for {
		p, err := readRecord(st)
		if err != nil {
			return
		}
		c.Write(p)
	}
}

// The bandwidth exchange: the client's rate in, the server's rate (ok 1) or
// a refusal (ok 0, a varint length and the text) out.
func exchangeBandwidth(st io.ReadWriter) {
	down := make([]byte, 8)
	if _, err := io.ReadFull(st, down); err != nil {
		return
	}
	log.Printf("brutal: client receives %d bytes/s", binary.BigEndian.Uint64(down))
	if brutalRefuse != "" {
		out := binary.AppendUvarint([]byte{0}, uint64(len(brutalRefuse)))
		st.Write(append(out, brutalRefuse...))
		return
	}
	st.Write(binary.BigEndian.AppendUint64([]byte{1}, brutalRate))
}

// paddedConn reads and writes the first 16 frames of each direction padded.
type paddedConn struct {
	net.Conn
	rmu      sync.Mutex
	wmu      sync.Mutex
	readN    int
	payload  int
	pad      int
	writtenN int
}

func (p *paddedConn) Read(b []byte) (int, error) {
	p.rmu.Lock()
	defer p.rmu.Unlock()
	for p.payload == 0 {
		if p.pad > 0 {
			if _, err := io.ReadFull(p.Conn, make([]byte, p.pad)); err != nil {
				return 0, err
			}
			p.pad = 0
			continue
		}
		if p.readN >= 16 {
			return p.Conn.Read(b)
		}
		h := make([]byte, 4)
		if _, err := io.ReadFull(p.Conn, h); err != nil {
			return 0, err
		}
		p.readN++
		p.payload = int(binary.BigEndian.Uint16(h))
		p.pad = int(binary.BigEndian.Uint16(h[2:]))
	}
	if len(b) > p.payload {
		b = b[:p.payload]
	}
	n, err := p.Conn.Read(b)
	p.payload -= n
	return n, err
}

func (p *paddedConn) Write(b []byte) (int, error) {
	p.wmu.Lock()
	defer p.wmu.Unlock()
	if p.writtenN >= 16 {
		return p.Conn.Write(b)
	}
	written := 0
	for len(b) > 0 && p.writtenN < 16 {
		n := len(b)
		if n > 65535 {
			n = 65535
		}
		r, _ := rand.Int(rand.Reader, big.NewInt(512))
		pad := 256 + int(r.Int64())
		frame := make([]byte, 4+n+pad)
		binary.BigEndian.PutUint16(frame, uint16(n))
		binary.BigEndian.PutUint16(frame[2:], uint16(pad))
		copy(frame[4:], b[:n])
		if _, err := p.Conn.Write(frame); err != nil {
			return written, err
		}
		p.writtenN++
		written += n
		b = b[n:]
	}
	if len(b) > 0 {
		n, err := p.Conn.Write(b)
		return written + n, err
	}
	return written, nil
}
