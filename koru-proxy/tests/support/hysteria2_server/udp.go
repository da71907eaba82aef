// The UDP side of the test server: Hysteria2 UDP messages in QUIC
// datagrams. Each client session gets its own loopback UDP socket; the
// server reassembles the client's fragments, relays the packet to its
// loopback target, and sends every reply back to the session with the
// reply's source as the address, fragmented at -udp-max bytes per message.
//
// Faults: -no-datagrams (datagrams are not offered at all), -udp-fault lose
// (the second fragment of every fragmented reply is never sent) and
// -udp-fault reorder (the fragments of a reply leave last first).
package main

import (
	"encoding/binary"
	"errors"
	"flag"
	"log"
	"net"
	"sync"

	"github.com/lucas-clemente/quic-go"
)

var (
	noDatagrams = flag.Bool("no-datagrams", false, "offer no QUIC datagrams (UDP disabled)")
	udpMax      = flag.Int("udp-max", 1200, "largest UDP message sent to the client, header included")
	udpFault    = flag.String("udp-fault", "", "reply fault: lose (drop the second fragment) or reorder (last first)")
)

// Whether the server offers QUIC datagrams at all.
func datagramsEnabled() bool { return !*noDatagrams }

// The authenticated connections' datagrams are served here.
func init() { udpSessions = serveUDP }

type udpMessage struct {
	session uint32
	packet  uint16
	fragID  uint8
	fragCnt uint8
	address string
	payload []byte
}

func decodeUDPMessage(b []byte) (udpMessage, error) {
	var m udpMessage
	if len(b) <= 8 {
		return m, errors.New("short message")
	}
	m.session = binary.BigEndian.Uint32(b[0:4])
	m.packet = binary.BigEndian.Uint16(b[4:6])
	m.fragID = b[6]
	m.fragCnt = b[7]
	n, vlen, err := readVarint(b[8:])
	if err != nil {
		return m, err
	}
	at := 8 + vlen
	if n == 0 || n > 2048 || len(b)-at < int(n) {
		return m, errors.New("bad address length")
	}
	m.address = string(b[at : at+int(n)])
	m.payload = append([]byte(nil), b[at+int(n):]...)
	return m, nil
}

func encodeUDPMessage(m udpMessage) []byte {
	out := make([]byte, 8, 8+2+len(m.address)+len(m.payload))
	binary.BigEndian.PutUint32(out[0:4], m.session)
	binary.BigEndian.PutUint16(out[4:6], m.packet)
	out[6] = m.fragID
	out[7] = m.fragCnt
	out = appendVarint(out, uint64(len(m.address)))
	out = append(out, m.address...)
	return append(out, m.payload...)
}

// QUIC variable-length integers (RFC 9000 section 16).
func readVarint(b []byte) (uint64, int, error) {
	if len(b) == 0 {
		return 0, 0, errors.New("truncated varint")
	}
	n := 1 << (b[0] >> 6)
	if len(b) < n {
		return 0, 0, errors.New("truncated varint")
	}
	v := uint64(b[0] & 0x3f)
	for i := 1; i < n; i++ {
		v = v<<8 | uint64(b[i])
	}
	return v, n, nil
}

func varintLen(v uint64) int {
	switch {
	case v < 1<<6:
		return 1
	case v < 1<<14:
		return 2
	case v < 1<<30:
		return 4
	}
	return 8
}

func appendVarint(b []byte, v uint64) []byte {
	n := varintLen(v)
	prefix := map[int]byte{1: 0x00, 2: 0x40, 4: 0x80, 8: 0xc0}[n]
	for i := n - 1; i >= 0; i-- {
		c := byte(v >> (8 * i))
		if i == n-1 {
			c |= prefix
		}
		b = append(b, c)
	}
	return b
}

// One client session: its relay socket and the fragments still missing.
type udpSession struct {
	id      uint32
	sock    *net.UDPConn
	pending map[uint16][]*udpMessage
	packet  uint16
	sendMu  sync.Mutex
}

// Serves the datagrams of one connection until it ends.
func serveUDP(conn quic.Connection) {
	if !datagramsEnabled() {
		return
	}
	sessions := map[uint32]*udpSession{}
	defer func() {
		for _, s := range sessions {
			s.sock.Close()
		}
	}()
	for {
		b, err := conn.ReceiveMessage()
		if err != nil {
			return
		}
		m, err := decodeUDPMessage(b)
		if err != nil {
			log.Printf("udp: dropping a message: %v", err)
			continue
		}
		s := sessions[m.session]
		if s == nil {
			sock, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1)})
			if err != nil {
				log.Printf("udp: session socket: %v", err)
				continue
			}
			s = &udpSession{id: m.session, sock: sock, pending: map[uint16][]*udpMessage{}}
			sessions[m.session] = s
			go s.replies(conn)
		}
		whole := s.reassemble(&m)
		if whole == nil {
			continue
		}
		target, err := udpTarget(whole.address)
		if err != nil {
			log.Printf("udp: %v", err)
			continue
		}
		s.sock.WriteToUDP(whole.payload, target)
	}
}

// Only loopback targets: the tests talk to nothing else.
func udpTarget(address string) (*net.UDPAddr, error) {
	if !loopbackTarget(address) {
		return nil, errors.New("target is not a loopback address: " + address)
	}
	return net.ResolveUDPAddr("udp", address)
}

func (s *udpSession) reassemble(m *udpMessage) *udpMessage {
	if m.fragCnt <= 1 {
		return m
	}
	if m.fragID >= m.fragCnt {
		return nil
	}
	set := s.pending[m.packet]
	if len(set) != int(m.fragCnt) {
		set = make([]*udpMessage, m.fragCnt)
		s.pending[m.packet] = set
	}
	set[m.fragID] = m
	for _, f := range set {
		if f == nil {
			return nil
		}
	}
	delete(s.pending, m.packet)
	whole := *set[0]
	whole.payload = nil
	for _, f := range set {
		whole.payload = append(whole.payload, f.payload...)
	}
	return &whole
}

// Reads the targets' replies and sends each back to the client.
func (s *udpSession) replies(conn quic.Connection) {
	buf := make([]byte, 65535)
	for {
		n, from, err := s.sock.ReadFromUDP(buf)
		if err != nil {
			return
		}
		s.send(conn, from.String(), append([]byte(nil), buf[:n]...))
	}
}

func (s *udpSession) send(conn quic.Connection, address string, payload []byte) {
	s.sendMu.Lock()
	packet := s.packet
	s.packet++
	s.sendMu.Unlock()
	header := 8 + varintLen(uint64(len(address))) + len(address)
	room := *udpMax - header
	if room <= 0 {
		log.Printf("udp: -udp-max %d leaves no room after a %d-byte header", *udpMax, header)
		return
	}
	count := (len(payload) + room - 1) / room
	if count == 0 {
		count = 1
	}
	if count > 255 {
		log.Printf("udp: a %d-byte reply needs more than 255 fragments", len(payload))
		return
	}
	msgs := make([][]byte, 0, count)
	for i := 0; i < count; i++ {
		end := (i + 1) * room
		if end > len(payload) {
			end = len(payload)
		}
		msgs = append(msgs, encodeUDPMessage(udpMessage{
			session: s.id, packet: packet, fragID: uint8(i), fragCnt: uint8(count),
			address: address, payload: payload[i*room : end],
		}))
	}
	switch *udpFault {
	case "lose":
		if count > 1 {
			msgs = append(msgs[:1], msgs[2:]...)
		}
	case "reorder":
		for i, j := 0, len(msgs)-1; i < j; i, j = i+1, j-1 {
			msgs[i], msgs[j] = msgs[j], msgs[i]
		}
	}
	for _, m := range msgs {
		if err := conn.SendMessage(m); err != nil {
			log.Printf("udp: send: %v", err)
			return
		}
	}
}
