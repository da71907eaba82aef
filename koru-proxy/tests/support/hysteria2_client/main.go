// A small Hysteria2 client on quic-go, the reference side of the Hysteria2
// benchmark: it authenticates on stream 0 like any client, then runs one
// workload against loopback targets through the server and prints its
// figure. The connection's set-up is not timed.
//
//	-mode tcp: -streams streams at once, each a TCP request for -target (an
//	           echo) that sends -bytes and reads them back; prints
//	           "tcp <seconds> <bytes sent>".
//	-mode udp: one UDP session to -target (an echo); -window datagrams of
//	           -size bytes in flight, a new one sent for each echo, for
//	           -count echoes; prints "udp <seconds> <echoes>".
//	-mode idle: -conns more connections, each with one stream to -target
//	           that has echoed one byte, held; prints "idle <bytes>", the
//	           Go heap and stacks in use per held connection.
package main

import (
	"bufio"
	"bytes"
	"context"
	"crypto/tls"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"runtime"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/quicvarint"
	"github.com/marten-seemann/qpack"
)

func frame(typ uint64, payload []byte) []byte {
	var b bytes.Buffer
	quicvarint.Write(&b, typ)
	quicvarint.Write(&b, uint64(len(payload)))
	b.Write(payload)
	return b.Bytes()
}

func authenticate(conn quic.Connection, password string) error {
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return err
	}
	var block bytes.Buffer
	enc := qpack.NewEncoder(&block)
	for _, f := range []qpack.HeaderField{
		{Name: ":method", Value: "POST"}, {Name: ":scheme", Value: "https"},
		{Name: ":authority", Value: "hysteria"}, {Name: ":path", Value: "/auth"},
		{Name: "hysteria-auth", Value: password}, {Name: "hysteria-cc-rx", Value: "0"},
	} {
		enc.WriteField(f)
	}
	if _, err := s.Write(frame(0x01, block.Bytes())); err != nil {
		return err
	}
	r := bufio.NewReader(s)
	typ, err := quicvarint.Read(r)
	if err != nil {
		return err
	}
	n, err := quicvarint.Read(r)
	if err != nil || typ != 0x01 || n > 1<<16 {
		return fmt.Errorf("bad auth answer")
	}
	payload := make([]byte, n)
	if _, err := io.ReadFull(r, payload); err != nil {
		return err
	}
	fields, err := qpack.NewDecoder(nil).DecodeFull(payload)
	if err != nil {
		return err
	}
	for _, f := range fields {
		if f.Name == ":status" && f.Value == "233" {
			return nil
		}
	}
	return fmt.Errorf("auth refused")
}

func openTCP(conn quic.Connection, target string) (quic.Stream, *bufio.Reader, error) {
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return nil, nil, err
	}
	var req bytes.Buffer
	quicvarint.Write(&req, 0x401)
	quicvarint.Write(&req, uint64(len(target)))
	req.WriteString(target)
	quicvarint.Write(&req, 0)
	if _, err := s.Write(req.Bytes()); err != nil {
		return nil, nil, err
	}
	r := bufio.NewReaderSize(s, 64<<10)
	status, err := r.ReadByte()
	if err != nil {
		return nil, nil, err
	}
	msg, err := quicvarint.Read(r)
	if err != nil {
		return nil, nil, err
	}
	if _, err := io.CopyN(io.Discard, r, int64(msg)); err != nil {
		return nil, nil, err
	}
	pad, err := quicvarint.Read(r)
	if err != nil {
		return nil, nil, err
	}
	if _, err := io.CopyN(io.Discard, r, int64(pad)); err != nil {
		return nil, nil, err
	}
	if status != 0 {
		return nil, nil, fmt.Errorf("TCP request refused")
	}
	return s, r, nil
}

// The relay's buffer: what a connection of the core writes at a time.
const writeSize = 32 << 10

func echoTCP(s quic.Stream, r *bufio.Reader, n int64) error {
	errs := make(chan error, 1)
	go func() {
		block := bytes.Repeat([]byte{0xa5}, writeSize)
		for left := n; left > 0; {
			k := int64(writeSize)
			if left < k {
				k = left
			}
			if _, err := s.Write(block[:k]); err != nil {
				errs <- err
				return
			}
			left -= k
		}
		errs <- nil
	}()
	buf := make([]byte, 64<<10)
	for got := int64(0); got < n; {
		k, err := r.Read(buf)
		if err != nil {
			return err
		}
		got += int64(k)
	}
	return <-errs
}

func runTCP(conn quic.Connection, target string, streams int, n int64) {
	type open struct {
		s quic.Stream
		r *bufio.Reader
	}
	var opened []open
	for i := 0; i < streams; i++ {
		s, r, err := openTCP(conn, target)
		if err != nil {
			log.Fatalf("stream: %v", err)
		}
		opened = append(opened, open{s, r})
	}
	t0 := time.Now()
	var wg sync.WaitGroup
	var mu sync.Mutex
	var failed error
	for _, o := range opened {
		wg.Add(1)
		go func(o open) {
			defer wg.Done()
			if err := echoTCP(o.s, o.r, n); err != nil {
				mu.Lock()
				failed = err
				mu.Unlock()
			}
		}(o)
	}
	wg.Wait()
	secs := time.Since(t0).Seconds()
	if failed != nil {
		log.Fatalf("echo: %v", failed)
	}
	for _, o := range opened {
		o.s.Close()
	}
	fmt.Printf("tcp %f %d\n", secs, n*int64(streams))
}

func udpMessage(packet uint16, target string, payload []byte) []byte {
	out := make([]byte, 8, 10+len(target)+len(payload))
	binary.BigEndian.PutUint32(out[0:4], 0)
	binary.BigEndian.PutUint16(out[4:6], packet)
	out[6], out[7] = 0, 1
	out = append(out, byte(len(target)))
	out = append(out, target...)
	return append(out, payload...)
}

func runUDP(conn quic.Connection, target string, window, size, count int) {
	if len(target) >= 64 {
		log.Fatalf("target too long")
	}
	payload := bytes.Repeat([]byte{0x5a}, size)
	packet := uint16(0)
	send := func() {
		packet++
		if err := conn.SendMessage(udpMessage(packet, target, payload)); err != nil {
			log.Fatalf("send: %v", err)
		}
	}
	echoes := make(chan int, 1024)
	go func() {
		for {
			m, err := conn.ReceiveMessage()
			if err != nil {
				close(echoes)
				return
			}
			echoes <- len(m)
		}
	}()
	for i := 0; i < window; i++ {
		send()
	}
	t0 := time.Now()
	got := 0
	quiet := time.NewTimer(200 * time.Millisecond)
	for got < count {
		select {
		case n, ok := <-echoes:
			if !ok {
				log.Fatalf("connection closed")
			}
			if n > 8 {
				got++
				send()
			}
		case <-quiet.C:
			// Lost on the way: the window is filled again.
			for i := 0; i < window; i++ {
				send()
			}
		}
		if !quiet.Stop() {
			select {
			case <-quiet.C:
			default:
			}
		}
		quiet.Reset(200 * time.Millisecond)
	}
	fmt.Printf("udp %f %d\n", time.Since(t0).Seconds(), got)
}

func inUse() uint64 {
	runtime.GC()
	var m runtime.MemStats
	runtime.ReadMemStats(&m)
	return m.HeapInuse + m.StackInuse
}

func runIdle(dial func() quic.Connection, target string, conns int) {
	before := inUse()
	var held []quic.Connection
	var streams []quic.Stream
	for i := 0; i < conns; i++ {
		conn := dial()
		s, r, err := openTCP(conn, target)
		if err != nil {
			log.Fatalf("stream: %v", err)
		}
		if err := echoTCP(s, r, 1); err != nil {
			log.Fatalf("echo: %v", err)
		}
		held = append(held, conn)
		streams = append(streams, s)
	}
	time.Sleep(300 * time.Millisecond)
	after := inUse()
	fmt.Printf("idle %d\n", (after-before)/uint64(conns))
	for _, c := range held {
		c.CloseWithError(0, "")
	}
	runtime.KeepAlive(streams)
}

func main() {
	server := flag.String("server", "", "the Hysteria2 server (loopback host:port)")
	password := flag.String("password", "", "Hysteria2 password")
	target := flag.String("target", "", "the loopback echo to reach through the server")
	mode := flag.String("mode", "tcp", "tcp or udp")
	streams := flag.Int("streams", 1, "TCP streams at once")
	n := flag.Int64("bytes", 64<<20, "bytes each TCP stream sends and reads back")
	window := flag.Int("window", 32, "UDP datagrams in flight")
	size := flag.Int("size", 1000, "UDP payload bytes")
	count := flag.Int("count", 100000, "UDP echoes to take")
	conns := flag.Int("conns", 100, "idle connections to hold")
	streamWindow := flag.Uint64("stream-window", 8<<20, "initial stream receive window")
	maxStreamWindow := flag.Uint64("max-stream-window", 16<<20, "largest stream receive window")
	connWindow := flag.Uint64("conn-window", 20<<20, "initial connection receive window")
	maxConnWindow := flag.Uint64("max-conn-window", 24<<20, "largest connection receive window")
	flag.Parse()
	for _, a := range []string{*server, *target} {
		host, _, err := net.SplitHostPort(a)
		if err != nil || !net.ParseIP(host).IsLoopback() {
			log.Fatalf("addresses must be loopback: %q", a)
		}
	}
	conf := &quic.Config{
		EnableDatagrams:                true,
		InitialStreamReceiveWindow:     *streamWindow,
		MaxStreamReceiveWindow:         *maxStreamWindow,
		InitialConnectionReceiveWindow: *connWindow,
		MaxConnectionReceiveWindow:     *maxConnWindow,
		MaxIdleTimeout:                 30 * time.Second,
		KeepAlivePeriod:                10 * time.Second,
	}
	tlsConf := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"h3"}, ServerName: "hysteria"}
	dial := func() quic.Connection {
		conn, err := quic.DialAddr(*server, tlsConf, conf)
		if err != nil {
			log.Fatalf("dial: %v", err)
		}
		if err := authenticate(conn, *password); err != nil {
			log.Fatalf("auth: %v", err)
		}
		return conn
	}
	if *mode == "idle" {
		runIdle(dial, *target, *conns)
		return
	}
	conn := dial()
	switch *mode {
	case "tcp":
		runTCP(conn, *target, *streams, *n)
	case "udp":
		runUDP(conn, *target, *window, *size, *count)
	default:
		log.Fatalf("unknown mode %q", *mode)
	}
	conn.CloseWithError(0, "")
	os.Stdout.Sync()
}
