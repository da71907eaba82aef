// The QUIC test server of the Hysteria2 tests: a quic-go listener on
// loopback that offers ALPN h3 with the certificate it is given. Without
// -password it echoes every bidirectional stream back to the client. With
// -password it is a Hysteria2 server: authentication on stream 0, TCP
// requests proxied to loopback servers, salamander or gecko on its socket,
// and the faults the client's tests need. It prints "listening <port>"
// once it accepts connections.
package main

import (
	"context"
	"crypto/tls"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"time"

	"github.com/lucas-clemente/quic-go"
)

type options struct {
	password     string
	udp          bool
	authDelay    time.Duration
	fault        string
	obfs         string
	obfsPassword string
	geckoMin     int
	geckoMax     int
	maxStreams   int
}

// events, when set by -events-file, gets one line for each event the tests
// count.
var events *os.File

func logEvent(format string, args ...interface{}) {
	if events != nil {
		fmt.Fprintf(events, format+"\n", args...)
	}
}

// udpSessions, when set (by the UDP part of this server), serves the QUIC
// datagrams of an authenticated connection until it ends.
var udpSessions func(conn quic.Connection)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "UDP address to listen on (loopback)")
	cert := flag.String("cert", "", "certificate chain (PEM)")
	key := flag.String("key", "", "private key (PEM)")
	var o options
	flag.StringVar(&o.password, "password", "", "Hysteria2 password (none: echo server)")
	flag.BoolVar(&o.udp, "udp", true, "tell clients that UDP is carried")
	flag.DurationVar(&o.authDelay, "auth-delay", 0, "hold the authentication answer back this long")
	flag.StringVar(&o.fault, "fault", "", "auth fault: status200, data-first, huge, close")
	flag.StringVar(&o.obfs, "obfs", "", "packet obfuscation: salamander, gecko")
	flag.StringVar(&o.obfsPassword, "obfs-password", "", "obfuscation password")
	flag.IntVar(&o.geckoMin, "gecko-min", 512, "gecko datagram size, minimum")
	flag.IntVar(&o.geckoMax, "gecko-max", 1200, "gecko datagram size, maximum")
	flag.IntVar(&o.maxStreams, "max-streams", 1024, "bidirectional streams a client may open at once")
	eventsFile := flag.String("events-file", "", "append a line for each connection accepted and each unread stream that ends (tests count them)")
	flag.Parse()
	if *eventsFile != "" {
		f, err := os.OpenFile(*eventsFile, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
		if err != nil {
			log.Fatalf("events file: %v", err)
		}
		events = f
	}

	host, _, err := net.SplitHostPort(*listen)
	if err != nil || !net.ParseIP(host).IsLoopback() {
		log.Fatalf("listen address must be loopback: %q", *listen)
	}
	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatalf("certificate: %v", err)
	}
	udpAddr, err := net.ResolveUDPAddr("udp", *listen)
	if err != nil {
		log.Fatalf("listen: %v", err)
	}
	sock, err := net.ListenUDP("udp", udpAddr)
	if err != nil {
		log.Fatalf("listen: %v", err)
	}
	var pc net.PacketConn = sock
	switch o.obfs {
	case "":
	case "salamander", "gecko":
		pc = newObfsConn(sock, []byte(o.obfsPassword), o.obfs == "gecko", o.geckoMin, o.geckoMax)
	default:
		log.Fatalf("unknown obfs %q", o.obfs)
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"h3"}}
	conf := &quic.Config{
		EnableDatagrams:       datagramsEnabled(),
		MaxIncomingStreams:    int64(o.maxStreams),
		MaxIncomingUniStreams: 16,
		MaxIdleTimeout:        30 * time.Second,
	}
	ln, err := quic.Listen(pc, tlsConf, conf)
	if err != nil {
		log.Fatalf("listen: %v", err)
	}
	fmt.Printf("listening %d\n", sock.LocalAddr().(*net.UDPAddr).Port)
	os.Stdout.Sync()
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			log.Fatalf("accept: %v", err)
		}
		logEvent("connection from %s", conn.RemoteAddr())
		if o.password == "" {
			go serveEcho(conn)
		} else {
			go serveHysteria2(conn, &o)
		}
	}
}

func discardUniStreams(conn quic.Connection) {
	for {
		s, err := conn.AcceptUniStream(context.Background())
		if err != nil {
			return
		}
		go io.Copy(io.Discard, s)
	}
}

func serveEcho(conn quic.Connection) {
	go discardUniStreams(conn)
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go echo(s)
	}
}

func echo(s quic.Stream) {
	_, err := io.Copy(s, s)
	if err != nil {
		s.CancelWrite(1)
		return
	}
	s.Close()
}

func serveHysteria2(conn quic.Connection, o *options) {
	go discardUniStreams(conn)
	first, err := conn.AcceptStream(context.Background())
	if err != nil {
		return
	}
	if !authenticate(conn, first, o) {
		return
	}
	if udpSessions != nil && o.udp {
		go udpSessions(conn)
	}
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go serveTCP(s)
	}
}
